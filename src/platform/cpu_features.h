// What the processor can run, read once from CPUID and XGETBV.
#pragma once

namespace tarvelo {

struct CpuFeatures {
  bool sse2 = false;
  bool fma = false;       // FMA3, with the OS saving the AVX (ymm) state
  bool avx2 = false;      // with the OS saving the AVX state
  bool avx512f = false;   // with the OS saving the AVX-512 (zmm and mask) state
  bool avx512dq = false;  // likewise
};

// Asks the CPU each time it is called: the kernel chooser calls it once,
// while the library loads, and tests call it directly.
CpuFeatures read_cpu_features();

}  // namespace tarvelo
