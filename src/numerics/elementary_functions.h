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
// fast path may take a fused multiply-add instruction where the CPU has
// one (FMA3, or ARM's FMADD): each kernel
// set carries the fast paths it can run (kernels/kernel_sets.h answers
// correctly_rounded_exp(x) and correctly_rounded_tanh(x) with the set in
// use).
// They expect round-to-nearest, as the exports guarantee.
#pragma once

#include <cstddef>

#include "platform/architecture.h"

namespace tarvelo {

// The fast paths of exp and tanh, with exact products split in halves (any
// processor) or formed by the fused multiply-add instruction. Each gives the correctly
// rounded result, or false when it cannot decide it: exp for -745.14 < x <
// 709.79 and |x| > 2^-54 (subnormal results and +inf included), tanh for
// 2^-27 <= ax <= 19.1.
bool exp_fast_path_portable(double x, double &result);
bool tanh_fast_path_portable(double ax, double &result);
#if defined(TARVELO_HARDWARE_FMA)
bool exp_fast_path_fused(double x, double &result);
bool tanh_fast_path_fused(double ax, double &result);
#endif

// The fast paths a kernel set carries: those it can run. Every pair gives
// the same bits.
struct ElementaryFastPaths {
  bool (*exp)(double x, double &result);
  bool (*tanh)(double ax, double &result);
};

inline constexpr ElementaryFastPaths kPortableFastPaths = [] {
  ElementaryFastPaths paths{};
  paths.exp = &exp_fast_path_portable;
  paths.tanh = &tanh_fast_path_portable;
  return paths;
}();

#if defined(TARVELO_HARDWARE_FMA)
// Only for processors with the instruction (platform/architecture.h).
inline constexpr ElementaryFastPaths kFusedFastPaths = [] {
  ElementaryFastPaths paths{};
  paths.exp = &exp_fast_path_fused;
  paths.tanh = &tanh_fast_path_fused;
  return paths;
}();
#endif

// e^x rounded to nearest, with the given fast paths: +inf above about
// 709.78, +0 below about -745.13, subnormal results in between rounded as
// such; NaN for NaN.
double correctly_rounded_exp(const ElementaryFastPaths &paths, double x);

// tanh(x) rounded to nearest, with the given fast paths: ±0 and subnormals
// give themselves, ±1 from |x| > 19.1 on (and for ±infinity); NaN for NaN.
double correctly_rounded_tanh(const ElementaryFastPaths &paths, double x);

// The accurate paths on their own, for tests: the same results as the
// functions above, at a few microseconds a call. Defined for finite x with
// 2^-54 < |x| < 746 (exp) and 2^-27 <= |x| < 20 (tanh).
double accurate_exp(double x);
double accurate_tanh(double x);

// y[i] = the correctly rounded e^x[i] (tanh x[i]) for i < n, one by one with
// the portable or the fused fast paths: the scalar kernel sets' exp_many and
// tanh_many, and what the vector sets finish with. x and y may be the same
// array.
void exp_many_portable(const double *x, double *y, std::size_t n);
void tanh_many_portable(const double *x, double *y, std::size_t n);
#if defined(TARVELO_HARDWARE_FMA)
void exp_many_fused(const double *x, double *y, std::size_t n);
void tanh_many_fused(const double *x, double *y, std::size_t n);
#endif

// The logistic function y[i] = 1 / (1 + e^-x[i]) in the form that
// overflows for no x: e = e^-|x| (correctly rounded, by exp_many), then
// 1 / (e + 1) where x >= 0 and e / (e + 1) below; a NaN stays NaN. Written
// once for every kernel set over its own exp_many. x and y must not overlap.
template <void (*kExpMany)(const double *, double *, std::size_t)>
void logistic_many(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] >= 0 ? -x[i] : x[i];
  kExpMany(y, y, n);
  // One division with the numerator chosen, so that the loop vectorises.
  for (std::size_t i = 0; i < n; ++i) {
    const double numerator = x[i] >= 0 ? 1.0 : y[i];
    y[i] = numerator / (y[i] + 1.0);
  }
}

}  // namespace tarvelo
