#include "elementary_functions.h"

#include <cstdint>
#include <cstring>

#include "elementary_constants.h"
#include "fused_multiply_add.h"
#include "kernel_sets.h"

namespace tarvelo {
namespace {

// ---------------------------------------------------------------------------
// Bits of doubles, without the math library.

double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::uint64_t to_bits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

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

// The fast paths, once with exact products split in halves (any x86-64
// CPU), once with the FMA3 instruction; both give the same bits.
namespace portable {
#define TARVELO_FAST_PATH
#define TARVELO_HAS_FMA 0
#include "elementary_fast_paths.inc"
#undef TARVELO_HAS_FMA
#undef TARVELO_FAST_PATH
}  // namespace portable

#if defined(TARVELO_HAS_FMA3_PATH)
namespace fused {
#define TARVELO_FAST_PATH __attribute__((target("fma")))
#define TARVELO_HAS_FMA 1
// The builtin, inlined as one vfmadd instruction in these FMA3 functions
// (unlike the intrinsics, it needs no moves through vector registers).
TARVELO_FAST_PATH inline double fma(double a, double b, double c) { return __builtin_fma(a, b, c); }
#include "elementary_fast_paths.inc"
#undef TARVELO_HAS_FMA
#undef TARVELO_FAST_PATH
}  // namespace fused
#endif

// ---------------------------------------------------------------------------
// The accurate path: unsigned fixed point with 256 fraction bits and a
// 64-bit integer part, in five 64-bit limbs, least significant first.

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr int kLimbs = 5;
constexpr int kFractionBits = 256;

struct Fixed {
  u64 limb[kLimbs] = {0, 0, 0, 0, 0};
};

Fixed fixed_from_integer(u64 n) {
  Fixed f;
  f.limb[kLimbs - 1] = n;
  return f;
}

// |x| exactly, for |x| < 2^64 whose last bit weighs at least 2^-256.
Fixed fixed_from_double(double x) {
  const u64 bits = to_bits(x) & 0x7FFFFFFFFFFFFFFFu;
  const int biased = static_cast<int>(bits >> 52);
  u64 mantissa = bits & ((u64{1} << 52) - 1);
  int exponent = biased - 1075;  // x = mantissa * 2^exponent
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= u64{1} << 52;
  }
  const int position = exponent + kFractionBits;  // bit index of mantissa's bit 0
  Fixed f;
  const int limb = position / 64, shift = position % 64;
  f.limb[limb] = mantissa << shift;
  if (shift != 0 && limb + 1 < kLimbs) f.limb[limb + 1] = mantissa >> (64 - shift);
  return f;
}

Fixed fixed_ln2() {
  Fixed f;
  for (int i = 0; i < 4; ++i) f.limb[i] = kLn2Fixed[i];
  return f;
}

Fixed add(const Fixed &a, const Fixed &b) {
  Fixed s;
  u64 carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const u128 t = static_cast<u128>(a.limb[i]) + b.limb[i] + carry;
    s.limb[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return s;
}

// a - b, for a >= b.
Fixed subtract(const Fixed &a, const Fixed &b) {
  Fixed d;
  u64 borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const u64 bi = b.limb[i] + borrow;
    borrow = (bi < borrow) || (a.limb[i] < bi) ? 1 : 0;
    d.limb[i] = a.limb[i] - bi;
  }
  return d;
}

int compare(const Fixed &a, const Fixed &b) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  return 0;
}

bool is_zero(const Fixed &a) {
  for (u64 l : a.limb)
    if (l != 0) return false;
  return true;
}

// a * n, for a result below 2^64.
Fixed multiply_small(const Fixed &a, u64 n) {
  Fixed p;
  u64 carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const u128 t = static_cast<u128>(a.limb[i]) * n + carry;
    p.limb[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  return p;
}

// a / n, truncated.
Fixed divide_small(const Fixed &a, u64 n) {
  Fixed q;
  u128 remainder = 0;
  for (int i = kLimbs - 1; i >= 0; --i) {
    const u128 t = (remainder << 64) | a.limb[i];
    q.limb[i] = static_cast<u64>(t / n);
    remainder = t % n;
  }
  return q;
}

// a * b truncated to 256 fraction bits, for a result below 2^64.
Fixed multiply(const Fixed &a, const Fixed &b) {
  u64 product[2 * kLimbs] = {};
  for (int i = 0; i < kLimbs; ++i) {
    u64 carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      const u128 t = static_cast<u128>(a.limb[i]) * b.limb[j] + product[i + j] + carry;
      product[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    product[i + kLimbs] = carry;
  }
  Fixed p;
  for (int i = 0; i < kLimbs; ++i) p.limb[i] = product[i + 4];  // drop 256 bits
  return p;
}

Fixed shift_right(const Fixed &a, int n) {  // 0 < n < 64
  Fixed s;
  for (int i = 0; i < kLimbs; ++i) {
    s.limb[i] = a.limb[i] >> n;
    if (i + 1 < kLimbs) s.limb[i] |= a.limb[i + 1] << (64 - n);
  }
  return s;
}

Fixed shift_left(const Fixed &a, int n) {  // 0 < n < 64
  Fixed s;
  for (int i = kLimbs - 1; i >= 0; --i) {
    s.limb[i] = a.limb[i] << n;
    if (i > 0) s.limb[i] |= a.limb[i - 1] >> (64 - n);
  }
  return s;
}

// a / b for a < b, to 256 fraction bits, truncated.
Fixed divide_fraction(Fixed remainder, const Fixed &b) {
  Fixed q;
  for (int bit = kFractionBits - 1; bit >= 0; --bit) {
    remainder = shift_left(remainder, 1);
    if (compare(remainder, b) >= 0) {
      remainder = subtract(remainder, b);
      q.limb[bit / 64] |= u64{1} << (bit % 64);
    }
  }
  return q;
}

bool bit_at(const Fixed &a, int index) {  // index may be negative: 0
  if (index < 0) return false;
  return (a.limb[index / 64] >> (index % 64)) & 1;
}

bool any_bit_below(const Fixed &a, int index) {
  if (index <= 0) return false;
  const int full = index / 64;
  for (int i = 0; i < full; ++i)
    if (a.limb[i] != 0) return true;
  const int rest = index % 64;
  return rest != 0 && (a.limb[full] & ((u64{1} << rest) - 1)) != 0;
}

int leading_bit(const Fixed &a) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a.limb[i] != 0) return i * 64 + 63 - __builtin_clzll(a.limb[i]);
  return -1;
}

// The double nearest to a * 2^scale, for a > 0: overflow gives +inf,
// results below the normal range are rounded as subnormals.
double round_to_double(const Fixed &a, int scale) {
  const int top = leading_bit(a);
  const int exponent = top - kFractionBits + scale;  // of the leading bit
  if (exponent > 1023) return kInfinity;
  // Bit index of the last bit kept: 52 below the leading bit, or the bit
  // that weighs 2^-1074 once scaled, whichever is higher.
  int last = top - 52;
  const int subnormal_last = -1074 - scale + kFractionBits;
  if (subnormal_last > last) last = subnormal_last;
  if (last > top + 1) return 0.0;  // below half of the smallest subnormal

  u64 kept = 0;
  for (int i = top; i >= last; --i) kept = (kept << 1) | (bit_at(a, i) ? 1 : 0);
  const bool guard = bit_at(a, last - 1);
  const bool sticky = any_bit_below(a, last - 1);
  if (guard && (sticky || (kept & 1))) ++kept;

  const int kept_exponent = last - kFractionBits + scale;  // weight of kept's bit 0
  if (kept_exponent == -1074 && kept < (u64{1} << 53)) {
    // Subnormal or the smallest binade: the bits are the encoding itself.
    if (kept < (u64{1} << 52)) return from_bits(kept);
  }
  // Normal: kept has 53 or (after a carry) 54 bits.
  int e = kept_exponent + 52;
  if (kept >> 53) {
    kept >>= 1;
    ++e;
  }
  if (e > 1023) return kInfinity;
  return from_bits((static_cast<u64>(e + 1023) << 52) | (kept & ((u64{1} << 52) - 1)));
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
  // e^r = (e^(r/2^12))^(2^12): a short Taylor series, then 12 squarings.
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
  // tanh|x| = (e^2|x| - 1) / (e^2|x| + 1); e^2|x| < 2^56 here.
  const double a = 2.0 * absolute(x);
  const ScaledFixed e = accurate_exp_scaled(a);
  const Fixed big = e.k > 0 ? shift_left(e.value, e.k) : e.value;
  const Fixed one = fixed_from_integer(1);
  const Fixed quotient = divide_fraction(subtract(big, one), add(big, one));
  return with_sign_of(round_to_double(quotient, 0), x);
}

bool exp_fast_path_portable(double x, double &result) { return portable::fast_exp(x, result); }
bool tanh_fast_path_portable(double ax, double &result) { return portable::fast_tanh(ax, result); }
#if defined(TARVELO_HAS_FMA3_PATH)
bool exp_fast_path_fma3(double x, double &result) { return fused::fast_exp(x, result); }
bool tanh_fast_path_fma3(double ax, double &result) { return fused::fast_tanh(ax, result); }
#endif

namespace {

using FastPath = bool (*)(double, double &);

double exp_with(FastPath fast_path, double x) {
  if (x != x) return x + x;  // NaN
  const double ax = absolute(x);
  if (ax <= kExpIsOneBelow) return 1.0;  // e^x lies within half an ulp of 1
  if (x > kExpFastPathHighest || x < kExpFastPathLowest) {
    // Near overflow, or a subnormal result: rare, so the accurate path.
    if (x > 709.79) return kInfinity;
    if (x < -745.14) return 0.0;
    return accurate_exp(x);
  }
  double result;
  return fast_path(x, result) ? result : accurate_exp(x);
}

double tanh_with(FastPath fast_path, double x) {
  if (x != x) return x + x;  // NaN
  const double ax = absolute(x);
  if (ax < kTanhIsXBelow) return x;  // tanh x = x - x^3/3 + ... lies within half an ulp of x
  if (ax > kTanhIsOneAbove) return with_sign_of(1.0, x);  // 1 - tanh x < 2^-54
  double result;
  return fast_path(ax, result) ? with_sign_of(result, x) : accurate_tanh(x);
}

}  // namespace

double correctly_rounded_exp(const KernelSet &set, double x) { return exp_with(set.exp_fast_path, x); }
double correctly_rounded_tanh(const KernelSet &set, double x) { return tanh_with(set.tanh_fast_path, x); }

void exp_many_portable(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = exp_with(&exp_fast_path_portable, x[i]);
}
void tanh_many_portable(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = tanh_with(&tanh_fast_path_portable, x[i]);
}
#if defined(TARVELO_HAS_FMA3_PATH)
void exp_many_fma3(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = exp_with(&exp_fast_path_fma3, x[i]);
}
void tanh_many_fma3(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = tanh_with(&tanh_fast_path_fma3, x[i]);
}
#endif

double correctly_rounded_exp(double x) { return correctly_rounded_exp(kernels(), x); }
double correctly_rounded_tanh(double x) { return correctly_rounded_tanh(kernels(), x); }

}  // namespace tarvelo
