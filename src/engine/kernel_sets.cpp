#include "kernel_sets.h"

#include <atomic>
#include <cstring>

#include "kernels.h"

namespace tarvelo {

namespace sse2 {
namespace {
#define TARVELO_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "kernel_loops.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace sse2

const KernelSet kSse2Kernels = {"sse2", {true, false, false, false}, &fma_software, &sse2::scalar_matvec,
                                &sse2::scalar_backward, &sse2::mean_squared_difference};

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

const KernelSet kFma3Kernels = {"fma3", {true, true, false, false}, &fma_hardware, &fma3::scalar_matvec,
                                &fma3::scalar_backward, &fma3::mean_squared_difference};
extern const KernelSet kAvx2Kernels;    // kernels_avx2.cpp
extern const KernelSet kAvx512Kernels;  // kernels_avx512.cpp
#endif

namespace {

// Fastest first; the last runs on every x86-64 processor.
const KernelSet *const kPriorityList[] = {
#if defined(TARVELO_HAS_FMA3_PATH)
    &kAvx512Kernels, &kAvx2Kernels, &kFma3Kernels,
#endif
    &kSse2Kernels,
};

bool runs_on(const KernelSet &set, const CpuFeatures &cpu) {
  const CpuFeatures &needs = set.needs;
  return (!needs.sse2 || cpu.sse2) && (!needs.fma || cpu.fma) && (!needs.avx2 || cpu.avx2) &&
         (!needs.avx512f || cpu.avx512f);
}

const KernelSet &choose_kernel_set() {
  const CpuFeatures cpu = read_cpu_features();
  for (const KernelSet *set : kPriorityList)
    if (runs_on(*set, cpu)) return *set;
  return kSse2Kernels;
}

// Starts as the definition, which every machine runs, and is replaced by
// the chosen set while the library loads (and by tests that force a set).
std::atomic<const KernelSet *> g_kernels{&kSse2Kernels};

struct ChooseAtLoad {
  ChooseAtLoad() { g_kernels.store(&choose_kernel_set(), std::memory_order_relaxed); }
} g_choose_at_load;

}  // namespace

const KernelSet &kernels() { return *g_kernels.load(std::memory_order_relaxed); }

const KernelSet &definition_kernels() { return kSse2Kernels; }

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
