// What the processor can run, read once: on x86-64 from CPUID and XGETBV,
// on 64-bit ARM Linux from the kernel's hardware capabilities
// (getauxval(AT_HWCAP)), which say what both the processor and the kernel
// support.
#pragma once

namespace tarvelo {

struct CpuFeatures {
  bool sse2 = false;
  bool fma = false;       // FMA3, with the OS saving the AVX (ymm) state
  bool avx2 = false;      // with the OS saving the AVX state
  bool avx512f = false;   // with the OS saving the AVX-512 (zmm and mask) state
  bool avx512dq = false;  // likewise
  bool asimd = false;     // 64-bit ARM's Advanced SIMD (NEON), with FMADD and FMLA
  bool sve = false;       // the Scalable Vector Extension (reported, not used by any set)
};

// Asks the CPU each time it is called: the kernel chooser calls it once,
// while the library loads, and tests call it directly.
CpuFeatures read_cpu_features();

}  // namespace tarvelo
