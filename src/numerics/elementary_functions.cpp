#include "elementary_functions.h"

#include <cstdint>

#include "double_bits.h"
#include "elementary_constants.h"
#include "fixed_point.h"
#include "fused_multiply_add.h"

namespace tarvelo {
namespace {

using namespace fixed_point;

double absolute(double x) { return from_bits(to_bits(x) & 0x7FFFFFFFFFFFFFFFu); }

double with_sign_of(double magnitude, double sign) {
  return from_bits(to_bits(magnitude) | (to_bits(sign) & 0x8000000000000000u));
}

// 2^e for -1022 <= e <= 1023.
double power_of_two(int e) { return from_bits(static_cast<std::uint64_t>(e + 1023) << 52); }

const double kInfinity = from_bits(0x7FF0000000000000u);

// ---------------------------------------------------------------------------
// Double-double arithmetic: a value is the unevaluated sum hi + lo with
// |lo| <= ulp(hi) / 2.

struct DoubleDouble {
  double hi, lo;
};

// a + b exactly, when |a| >= |b| or a = 0.
DoubleDouble fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a + b exactly, for any a and b.
DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// The nearest double to v, when that is decided by an error of at most
// `error`; otherwise false. fl(v.hi + fl(v.lo ± error)) brackets the
// rounding of every value within the error, because rounding is monotonic.
bool round_if_decided(DoubleDouble v, double error, double &rounded) {
  const double low = v.hi + (v.lo - error);
  const double high = v.hi + (v.lo + error);
  rounded = low;
  return low == high;
}

// 2^m v rounded to nearest for m <= -1022, where the result may be
// subnormal: v as in round_if_decided, its error at most bound * v.hi. W =
// 2^(m+1022) v (exact: the scale is at least 2^-54) is e^x in units of
// 2^-1022, below 2.01; the doubles there are the multiples of 2^-52 up to 2
// (subnormals below 1), 2^-51 past 2. From 1 on W rounds as it is; below
// 1, 1 + W lies where doubles have W's spacing, so rounding it once rounds
// W, ties to even alike. The bracket is round_if_decided's with an absolute
// error, plus 2^-100 for the roundings of rest and of rest -+ error (both
// below 2^-52, so each within 2^-105). Rounding to 0 and to the smallest
// subnormal come out as any other.
bool round_subnormal_if_decided(DoubleDouble v, double bound, int m, double &rounded) {
  const double scale = power_of_two(m + 1022);
  const double w_hi = v.hi * scale, w_lo = v.lo * scale;
  const double one_below = w_hi < 1.0 ? 1.0 : 0.0;
  const DoubleDouble a = fast_two_sum(one_below, w_hi);  // one_below is 0 or above w_hi
  const double rest = a.lo + w_lo;
  const double error = bound * v.hi * scale + 0x1p-100;
  const double low = a.hi + (rest - error);
  const double high = a.hi + (rest + error);
  // (low - one_below) 2^-1022 from the bits, since a multiply that gives a
  // subnormal takes a microcode assist on many processors (about 30 ns
  // measured on a Zen 5): low's exponent lowered by 1022, or, below 1, its
  // fraction bits with 1's exponent taken away (2 gives 2^-1022).
  rounded = from_bits(to_bits(low) - to_bits(one_below != 0 ? 1.0 : 0.5));
  return low == high;
}

// The fast paths, once with exact products split in halves (any x86-64
// CPU), once with the fused multiply-add instruction; both give the same
// bits.
namespace portable {
#define TARVELO_FAST_PATH
#define TARVELO_HAS_FMA 0
#include "elementary_fast_paths.inc"
#undef TARVELO_HAS_FMA
#undef TARVELO_FAST_PATH
}  // namespace portable

#if defined(TARVELO_HARDWARE_FMA)
namespace with_fused {
#define TARVELO_FAST_PATH TARVELO_HARDWARE_FMA_TARGET
#define TARVELO_HAS_FMA 1
// The builtin, inlined as one instruction (vfmadd, fmadd) in these functions
// (unlike the intrinsics, it needs no moves through vector registers).
TARVELO_FAST_PATH inline double fma(double a, double b, double c) { return __builtin_fma(a, b, c); }
#include "elementary_fast_paths.inc"
#undef TARVELO_HAS_FMA
#undef TARVELO_FAST_PATH
}  // namespace with_fused
#endif

Fixed fixed_ln2() {
  Fixed f;
  for (int i = 0; i < 4; ++i) f.limb[i] = kLn2Fixed[i];
  return f;
}

// e^x as a fixed-point value in [1, 2) times 2^k.
struct ScaledFixed {
  Fixed value;
  int k;
};

ScaledFixed accurate_exp_scaled(double x) {
  const Fixed ln2 = fixed_ln2();
  const Fixed magnitude = fixed_from_double(x);
  // q = floor(|x| / ln 2), from an estimate corrected until exact.
  std::int64_t q = static_cast<std::int64_t>(absolute(x) * 1.4426950408889634);
  Fixed multiple = multiply_small(ln2, static_cast<u64>(q));
  while (compare(multiple, magnitude) > 0) {
    --q;
    multiple = subtract(multiple, ln2);
  }
  for (Fixed next = add(multiple, ln2); compare(next, magnitude) <= 0; next = add(multiple, ln2)) {
    ++q;
    multiple = next;
  }
  // x = k ln 2 + r with 0 <= r < ln 2.
  Fixed r;
  int k;
  if (x >= 0) {
    r = subtract(magnitude, multiple);
    k = static_cast<int>(q);
  } else {
    r = subtract(add(multiple, ln2), magnitude);
    k = -static_cast<int>(q) - 1;
  }
  // e^r = (e^s)^(2^12), s = r/2^12 < 2^-12.5: a Taylor series whose terms
  // s^n/n! truncate to zero by the 17th (the cap of 40 is never reached),
  // then 12 squarings. Each truncation loses under 2^-256, so the series is
  // within 40 * 2^-255 of e^s, the squarings double that relative error
  // twelve times, and ln 2's truncation moves r by under 1077 * 2^-256: e^x
  // is known to a relative 2^-237. That decides every input whose e^x lies
  // farther from a midpoint between doubles, as the hardest cases known do
  // by far (tests/data/hard_cases.txt: 2^-107 at the closest).
  constexpr int kHalvings = 12;
  Fixed s = r;
  for (int i = 0; i < kHalvings; ++i) s = shift_right(s, 1);
  Fixed sum = fixed_from_integer(1);
  Fixed term = fixed_from_integer(1);
  for (u64 n = 1; n < 40; ++n) {
    term = divide_small(multiply(term, s), n);
    if (is_zero(term)) break;
    sum = add(sum, term);
  }
  for (int i = 0; i < kHalvings; ++i) sum = multiply(sum, sum);
  return {sum, k};
}

}  // namespace

double accurate_exp(double x) {
  const ScaledFixed e = accurate_exp_scaled(x);
  return round_to_double(e.value, e.k);
}

double accurate_tanh(double x) {
  // tanh|x| = (E - 1) / (E + 1) with E = e^2|x| < 2^56. The quotient
  // magnifies E's relative error 2E / (E^2 - 1) < 1 / (2|x|) <= 2^26 times,
  // so the result is still within 2^-210 of tanh|x|.
  const double a = 2.0 * absolute(x);
  const ScaledFixed e = accurate_exp_scaled(a);
  const Fixed big = e.k > 0 ? shift_left(e.value, e.k) : e.value;
  const Fixed one = fixed_from_integer(1);
  const Fixed quotient = divide_fraction(subtract(big, one), add(big, one));
  return with_sign_of(round_to_double(quotient, 0), x);
}

bool exp_fast_path_portable(double x, double &result) { return portable::fast_exp(x, result); }
bool tanh_fast_path_portable(double ax, double &result) { return portable::fast_tanh(ax, result); }
#if defined(TARVELO_HARDWARE_FMA)
bool exp_fast_path_fused(double x, double &result) { return with_fused::fast_exp(x, result); }
bool tanh_fast_path_fused(double ax, double &result) { return with_fused::fast_tanh(ax, result); }
#endif

namespace {

using FastPath = bool (*)(double, double &);

double exp_with(FastPath fast_path, double x) {
  if (x != x) return x + x;  // NaN
  const double ax = absolute(x);
  if (ax <= kExpIsOneBelow) return 1.0;  // e^x lies within half an ulp of 1
  if (x >= kExpIsInfinityFrom) return kInfinity;
  if (x <= kExpIsZeroTo) return 0.0;
  double result;
  return fast_path(x, result) ? result : accurate_exp(x);
}

double tanh_with(FastPath fast_path, double x) {
  if (x != x) return x + x;  // NaN
  const double ax = absolute(x);
  if (ax < kTanhIsXBelow) return x;                       // tanh x = x - x^3/3 + ... lies within half an ulp of x
  if (ax > kTanhIsOneAbove) return with_sign_of(1.0, x);  // 1 - tanh x < 2^-54
  double result;
  return fast_path(ax, result) ? with_sign_of(result, x) : accurate_tanh(x);
}

}  // namespace

double correctly_rounded_exp(const ElementaryFastPaths &paths, double x) { return exp_with(paths.exp, x); }
double correctly_rounded_tanh(const ElementaryFastPaths &paths, double x) { return tanh_with(paths.tanh, x); }

void exp_many_portable(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = exp_with(&exp_fast_path_portable, x[i]);
}
void tanh_many_portable(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = tanh_with(&tanh_fast_path_portable, x[i]);
}
#if defined(TARVELO_HARDWARE_FMA)
void exp_many_fused(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = exp_with(&exp_fast_path_fused, x[i]);
}
void tanh_many_fused(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = tanh_with(&tanh_fast_path_fused, x[i]);
}
#endif

}  // namespace tarvelo
