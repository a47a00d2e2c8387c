// The constants of the library's exp and tanh, shared by the scalar paths
// (elementary_functions.cpp) and the vector ones (kernels/elementary_simd.inc).
#pragma once

#include <cstdint>

namespace tarvelo {

#include "exp_table.inc"

// Relative error bounds of the fast paths, with a margin of seven or more
// over the largest errors measured against MPFR: 2^-79.1 for exp with exact
// products throughout (the reduction's k ln(2)/256 dominates: 2^-79.0 where
// e^x is subnormal, |k| up to 275,203), 2^-61.8 for the fused path's first
// try in plain doubles (the rounding of its correction) and 2^-71.6 for its
// double-double second try (the rounding of r^2/2; both the same out to
// -745.14 and 709.79), 2^-72.3 for tanh (the cubic term's rounding) and 2^-70.9 for the
// fused path's tanh from 1/4 on (E's error, 2^-71.6, magnified at most 2E /
// (E^2 - 1) < 2 times by (E-1)/(E+1); largest just above 1/4).
// A larger bound only sends more inputs on to the next path: about one exp
// call in 60 takes the second try, and one tanh or exp call in 10^4 to 10^6
// the accurate path.
inline constexpr double kExpErrorBound = 0x1p-75;
inline constexpr double kFusedExpErrorBound = 0x1p-68;
inline constexpr double kQuickExpErrorBound = 0x1p-59;
inline constexpr double kLeanTanhErrorBound = 0x1p-67;
inline constexpr double kTanhErrorBound = 0x1p-69;

// 1.5 * 2^52. Added to |y| < 2^51, it leaves a sum whose last bit weighs 1,
// so the sum holds y rounded to the nearest integer (ties to even) in its low
// bits, and subtracting it again gives that integer as a double: exp's table
// index k = round(x * 256/ln2), scalar and in lanes.
inline constexpr double kIndexShifter = 0x1.8p52;

// Where the fast paths apply; outside, the scalar functions decide alone.
// exp's covers every finite nonzero result; the vector sets' typical path
// covers the narrower range where 2^m is a normal double from the table's
// bits and the result is normal, and vectors with a lane outside it take a
// path that builds the powers of two apart (elementary_simd.inc).
inline constexpr double kExpFastPathLowest = -708.3;  // e^x is normal from here on
inline constexpr double kExpFastPathHighest = 709.0;  // and finite up to here
inline constexpr double kExpIsInfinityFrom = 709.79;  // e^x > (2 - 2^-53) 2^1023 from here on
inline constexpr double kExpIsZeroTo = -745.14;       // e^x < 2^-1075 up to here: rounds to 0
inline constexpr double kExpIsOneBelow = 0x1p-54;     // |x| at most this: e^x rounds to 1
inline constexpr double kTanhIsXBelow = 0x1p-27;      // |x| below this: tanh x rounds to x
inline constexpr double kTanhIsOneAbove = 19.1;       // |x| above this: tanh x rounds to ±1
// From here on, the fused fast path of tanh forms e^2x in the lean form.
inline constexpr double kLeanTanhFrom = 0.25;

// The vector sets' tanh (elementary_simd.inc): 1 - 2/(E + 1) with E = e^2x
// in the lean form from 1/64 on, whose largest error measured against MPFR
// there is 2^-67.0 (E's error, magnified up to 64 times near 1/64), and
// below 1/64 a Taylor series, 2^-65.0 (its roundings, largest near 1/64).
// The bounds keep a margin of eight; they leave a lane in a thousand or so
// to the scalar functions.
inline constexpr double kLaneTanhSeriesBelow = 0x1p-6;
inline constexpr double kLeanLaneTanhErrorBound = 0x1p-64;
inline constexpr double kSeriesLaneTanhErrorBound = 0x1p-62;

}  // namespace tarvelo
