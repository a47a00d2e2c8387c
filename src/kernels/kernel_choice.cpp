// Which kernel set runs: the fastest this machine runs, chosen once while
// the library loads, or the one TARVELO_KERNEL_SET names.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel_set_list.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tarvelo {
namespace {

// Fastest first; sse2 runs on every x86-64 processor, neon on every 64-bit
// ARM one, the definition on any.
const KernelSet *const kPriorityList[] = {
#if defined(TARVELO_X86_64)
    &kAvx512Kernels,     &kAvx2Kernels, &kFma3Kernels, &kSse2Kernels,
#elif defined(TARVELO_AARCH64)
    &kNeonKernels,
#endif
    &kDefinitionKernels,
};

bool runs_on(const KernelSet &set, const CpuFeatures &cpu) {
  const CpuFeatures &needs = set.needs;
  return (!needs.sse2 || cpu.sse2) && (!needs.fma || cpu.fma) && (!needs.avx2 || cpu.avx2) &&
         (!needs.avx512f || cpu.avx512f) && (!needs.avx512dq || cpu.avx512dq) && (!needs.asimd || cpu.asimd);
}

// The set of that name, if this machine runs it.
const KernelSet *runnable_set_named(const char *name, const CpuFeatures &cpu) {
  for (const KernelSet *set : kPriorityList)
    if (std::strcmp(set->name, name) == 0 && runs_on(*set, cpu)) return set;
  return nullptr;
}

// TARVELO_KERNEL_SET, or null. A diagnostics switch, read once at load: the
// library reads no other environment variable. Windows reads the process's
// environment block, which a host may have changed after its C runtime
// copied it.
const char *requested_kernel_set() {
#if defined(_WIN32)
  static char name[32];
  const DWORD length = GetEnvironmentVariableA("TARVELO_KERNEL_SET", name, sizeof name);
  return length > 0 && length < sizeof name ? name : nullptr;
#else
  return std::getenv("TARVELO_KERNEL_SET");
#endif
}

// Starts as the definition, which every machine runs, and is replaced by
// the chosen set while the library loads (and by tests that force a set).
std::atomic<const KernelSet *> g_kernels{&kDefinitionKernels};

struct ChooseAtLoad {
  ChooseAtLoad() { g_kernels.store(&choose_kernel_set(requested_kernel_set()), std::memory_order_relaxed); }
} g_choose_at_load;

}  // namespace

const KernelSet &choose_kernel_set(const char *requested) {
  const CpuFeatures cpu = read_cpu_features();
  if (requested != nullptr) {
    if (const KernelSet *set = runnable_set_named(requested, cpu)) return *set;
  }
  for (const KernelSet *set : kPriorityList)
    if (runs_on(*set, cpu)) return *set;
  return kDefinitionKernels;
}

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
  const KernelSet *set = runnable_set_named(name, read_cpu_features());
  if (set != nullptr) g_kernels.store(set, std::memory_order_relaxed);
  return set != nullptr;
}

double fused_multiply_add(double a, double b, double c) { return kernels().fma(a, b, c); }
double correctly_rounded_exp(double x) { return correctly_rounded_exp(kernels().fast_paths, x); }
double correctly_rounded_tanh(double x) { return correctly_rounded_tanh(kernels().fast_paths, x); }

}  // namespace tarvelo
