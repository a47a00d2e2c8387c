#include "kernel_sets.h"

#include <atomic>
#include <cstring>

#include "elementary_functions.h"
#include "kernels.h"

namespace tarvelo {

// The scalar definition with the exact software fma: the reference the
// tests hold every set to, and the set of processors that are not x86-64.
namespace definition {
namespace {
#define TARVELO_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "kernel_loops.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace definition

const KernelSet kDefinitionKernels = {"definition", {false, false, false, false, false}, &fma_software,
                                      &definition::scalar_matvec, &definition::scalar_backward,
                                      &definition::mean_squared_difference, &exp_fast_path_portable,
                                      &tanh_fast_path_portable, &exp_many_portable, &tanh_many_portable};

#if defined(TARVELO_HAS_FMA3_PATH)
// The scalar loops with the FMA3 instruction inlined, for processors that
// have FMA3 but not AVX2.
namespace fma3 {
namespace {
#define TARVELO_KERNEL __attribute__((target("fma")))
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "kernel_loops.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace fma3

const KernelSet kFma3Kernels = {"fma3", {true, true, false, false, false}, &fma_hardware, &fma3::scalar_matvec,
                                &fma3::scalar_backward, &fma3::mean_squared_difference, &exp_fast_path_fma3,
                                &tanh_fast_path_fma3, &exp_many_fma3, &tanh_many_fma3};
extern const KernelSet kAvx2Kernels;    // kernels_avx2.cpp
extern const KernelSet kAvx512Kernels;  // kernels_avx512.cpp
extern const KernelSet kSse2Kernels;    // kernels_sse2.cpp
#endif

namespace {

// Fastest first; sse2 runs on every x86-64 processor, the definition on any.
const KernelSet *const kPriorityList[] = {
#if defined(TARVELO_HAS_FMA3_PATH)
    &kAvx512Kernels, &kAvx2Kernels, &kFma3Kernels, &kSse2Kernels,
#endif
    &kDefinitionKernels,
};

bool runs_on(const KernelSet &set, const CpuFeatures &cpu) {
  const CpuFeatures &needs = set.needs;
  return (!needs.sse2 || cpu.sse2) && (!needs.fma || cpu.fma) && (!needs.avx2 || cpu.avx2) &&
         (!needs.avx512f || cpu.avx512f) && (!needs.avx512dq || cpu.avx512dq);
}

const KernelSet &choose_kernel_set() {
  const CpuFeatures cpu = read_cpu_features();
  for (const KernelSet *set : kPriorityList)
    if (runs_on(*set, cpu)) return *set;
  return kDefinitionKernels;
}

// Starts as the definition, which every machine runs, and is replaced by
// the chosen set while the library loads (and by tests that force a set).
std::atomic<const KernelSet *> g_kernels{&kDefinitionKernels};

struct ChooseAtLoad {
  ChooseAtLoad() { g_kernels.store(&choose_kernel_set(), std::memory_order_relaxed); }
} g_choose_at_load;

}  // namespace

const KernelSet &kernels() { return *g_kernels.load(std::memory_order_relaxed); }

const KernelSet &definition_kernels() { return kDefinitionKernels; }

std::vector<const KernelSet *> runnable_kernel_sets() {
  const CpuFeatures cpu = read_cpu_features();
  std::vector<const KernelSet *> sets;
  for (const KernelSet *set : kPriorityList)
    if (runs_on(*set, cpu)) sets.push_back(set);
  return sets;
}

bool use_kernel_set(const char *name) {
  const CpuFeatures cpu = read_cpu_features();
  for (const KernelSet *set : kPriorityList) {
    if (std::strcmp(set->name, name) == 0 && runs_on(*set, cpu)) {
      g_kernels.store(set, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

double fused_multiply_add(double a, double b, double c) { return kernels().fma(a, b, c); }

}  // namespace tarvelo
