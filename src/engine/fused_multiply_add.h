// Correctly rounded fused multiply-add for every build.
//
// The C runtime's fma cannot be trusted everywhere (mingw-w64's is off by one
// ulp for many operands), so the engine uses its own: the FMA3 instruction
// when the CPU and OS support it, otherwise an exact integer emulation. The
// choice is made once, when the library is loaded.
#pragma once

namespace tarvelo {

// round(a * b + c) with a single rounding, to nearest, ties to even.
double fused_multiply_add(double a, double b, double c);

// The two implementations, exposed so that tests can compare them.
double fma_software(double a, double b, double c);
double fma_hardware(double a, double b, double c);  // only if cpu_has_fma3()

// True when the CPU has FMA3 and the OS saves the AVX register state.
bool cpu_has_fma3();

// True when fused_multiply_add uses the FMA3 instruction.
bool using_hardware_fma();

}  // namespace tarvelo
