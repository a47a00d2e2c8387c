// The library's own exp and tanh, correctly rounded to nearest for every
// binary64 input. The platforms' math libraries each round some inputs the
// other way (and differently from one another), which would make a
// network's bits depend on where it runs.
//
// Each function takes a fast path in double-double arithmetic with a known
// error bound, and only when that result lies too close to a rounding
// boundary to decide, an accurate path in 256-bit fixed point. Both use only
// integer and basic double arithmetic (add, multiply, divide, fma), which
// every build rounds identically, so neither calls the system's math library.
// A result is the correctly rounded value whichever path gives it, so the
// fast path may take the FMA3 instruction where the CPU has it.
// They expect round-to-nearest, as the exports guarantee.
#pragma once

namespace tarvelo {

// e^x rounded to nearest: +inf above about 709.78, +0 below about -745.13,
// subnormal results in between rounded as such; NaN for NaN.
double correctly_rounded_exp(double x);

// tanh(x) rounded to nearest: ±0 and subnormals give themselves, ±1 from
// |x| > 19.1 on (and for ±infinity); NaN for NaN.
double correctly_rounded_tanh(double x);

// The accurate paths on their own, for tests: the same results as the
// functions above, at a few microseconds a call. Defined for finite x with
// 2^-54 < |x| < 746 (exp) and 2^-27 <= |x| < 20 (tanh).
double accurate_exp(double x);
double accurate_tanh(double x);

// True when the fast paths use the FMA3 instruction (picked once, at load).
// portable_exp and portable_tanh force the other fast path, which every
// x86-64 CPU runs, for tests that compare the two.
bool elementary_functions_use_fma();
double portable_exp(double x);
double portable_tanh(double x);

}  // namespace tarvelo
