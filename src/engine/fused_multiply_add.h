// Correctly rounded fused multiply-add for every build.
//
// The C runtime's fma cannot be trusted everywhere (mingw-w64's is off by one
// ulp for many operands), so the engine uses its own: the FMA3 instruction
// when the CPU and OS support it, otherwise an exact integer emulation. The
// choice is the kernel set's, made once, when the library is loaded.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define TARVELO_HAS_FMA3_PATH 1
#endif

namespace tarvelo {

#if defined(TARVELO_HAS_FMA3_PATH)
// The FMA3 instruction itself, inlinable into code compiled for FMA3; call
// it only when the CPU has FMA3 (cpu_features.h).
__attribute__((target("fma"))) inline double fma3_instruction(double a, double b, double c) {
  return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}
#endif

// round(a * b + c) with a single rounding, to nearest, ties to even, by the
// kernel set in use (kernel_sets.h).
double fused_multiply_add(double a, double b, double c);

// The two implementations.
double fma_software(double a, double b, double c);
double fma_hardware(double a, double b, double c);  // only where the CPU has FMA3

}  // namespace tarvelo
