// Prints what a bug report needs about the kernel sets: the CPU features
// the library reads, the sets this machine runs, and the set the library
// takes when it loads here, under TARVELO_KERNEL_SET as now set.
//
//   kernel_set_report          (kernel_set_report.exe under wine)
#include <cstdio>
#include <cstdlib>

#include "kernels/kernel_sets.h"
#include "platform/cpu_features.h"

int main() {
  const tarvelo::CpuFeatures cpu = tarvelo::read_cpu_features();
#if defined(__aarch64__)
  std::printf("cpu features: asimd %d, sve %d\n", cpu.asimd, cpu.sve);
#else
  std::printf("cpu features: sse2 %d, fma %d, avx2 %d, avx512f %d, avx512dq %d\n", cpu.sse2, cpu.fma, cpu.avx2,
              cpu.avx512f, cpu.avx512dq);
#endif
  std::printf("kernel sets this machine runs, fastest first:");
  for (const tarvelo::KernelSet *set : tarvelo::runnable_kernel_sets()) std::printf(" %s", set->name);
  const char *requested = std::getenv("TARVELO_KERNEL_SET");
  std::printf("\nTARVELO_KERNEL_SET: %s\n", requested != nullptr ? requested : "(not set)");
  std::printf("kernel set in use: %s\n", tarvelo::kernels().name);
  return 0;
}
