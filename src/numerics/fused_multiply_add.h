// Correctly rounded fused multiply-add for every build.
//
// The C runtime's fma cannot be trusted everywhere (mingw-w64's is off by one
// ulp for many operands), so the engine uses its own: the FMA3 instruction
// when the CPU and OS support it, otherwise an exact integer emulation. The
// choice is the kernel set's, made once, when the library is loaded; the
// set in use answers fused_multiply_add() (kernels/kernel_sets.h).
#pragma once

#include "platform/architecture.h"

#if defined(TARVELO_X86_64)
#include <immintrin.h>
#endif

namespace tarvelo {

#if defined(TARVELO_X86_64)
// The FMA3 instruction itself, inlinable into code compiled for FMA3; call
// it only when the CPU has FMA3 (platform/cpu_features.h).
__attribute__((target("fma"))) inline double fma3_instruction(double a, double b, double c) {
  return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}
#elif defined(TARVELO_AARCH64)
// FMADD, which every 64-bit ARM processor has; GCC inlines the builtin as
// that one instruction.
inline double fmadd_instruction(double a, double b, double c) { return __builtin_fma(a, b, c); }
#endif

// round(a * b + c) with a single rounding, to nearest, ties to even: the
// exact integer emulation, and the instruction (FMA3 only where the CPU has
// it, FMADD on 64-bit ARM; builds for other processors give the
// emulation's result).
double fma_software(double a, double b, double c);
double fma_hardware(double a, double b, double c);

}  // namespace tarvelo
