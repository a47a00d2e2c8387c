// The accurate path's arithmetic: unsigned fixed point with 256 fraction
// bits and a 64-bit integer part, in five 64-bit limbs, least significant
// first. Multiplications, divisions and right shifts truncate, each losing
// less than one unit of the last place, 2^-256; additions, subtractions and
// left shifts are exact. Integer operations only, so every build gives the
// same bits.
#pragma once

#include <cstdint>

#include "double_bits.h"

namespace tarvelo::fixed_point {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

inline constexpr int kLimbs = 5;
inline constexpr int kFractionBits = 256;

struct Fixed {
  u64 limb[kLimbs] = {0, 0, 0, 0, 0};
};

inline Fixed fixed_from_integer(u64 n) {
  Fixed f;
  f.limb[kLimbs - 1] = n;
  return f;
}

// |x| exactly, for |x| < 2^64 whose last bit weighs at least 2^-256.
inline Fixed fixed_from_double(double x) {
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

inline Fixed add(const Fixed &a, const Fixed &b) {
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
inline Fixed subtract(const Fixed &a, const Fixed &b) {
  Fixed d;
  u64 borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const u64 bi = b.limb[i] + borrow;
    borrow = (bi < borrow) || (a.limb[i] < bi) ? 1 : 0;
    d.limb[i] = a.limb[i] - bi;
  }
  return d;
}

inline int compare(const Fixed &a, const Fixed &b) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  return 0;
}

inline bool is_zero(const Fixed &a) {
  for (u64 l : a.limb)
    if (l != 0) return false;
  return true;
}

// a * n, for a result below 2^64.
inline Fixed multiply_small(const Fixed &a, u64 n) {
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
inline Fixed divide_small(const Fixed &a, u64 n) {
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
inline Fixed multiply(const Fixed &a, const Fixed &b) {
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

inline Fixed shift_right(const Fixed &a, int n) {  // 0 < n < 64
  Fixed s;
  for (int i = 0; i < kLimbs; ++i) {
    s.limb[i] = a.limb[i] >> n;
    if (i + 1 < kLimbs) s.limb[i] |= a.limb[i + 1] << (64 - n);
  }
  return s;
}

inline Fixed shift_left(const Fixed &a, int n) {  // 0 < n < 64
  Fixed s;
  for (int i = kLimbs - 1; i >= 0; --i) {
    s.limb[i] = a.limb[i] << n;
    if (i > 0) s.limb[i] |= a.limb[i - 1] >> (64 - n);
  }
  return s;
}

// a / b for a < b, to 256 fraction bits, truncated.
inline Fixed divide_fraction(Fixed remainder, const Fixed &b) {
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

inline bool bit_at(const Fixed &a, int index) {  // index may be negative: 0
  if (index < 0) return false;
  return (a.limb[index / 64] >> (index % 64)) & 1;
}

inline bool any_bit_below(const Fixed &a, int index) {
  if (index <= 0) return false;
  const int full = index / 64;
  for (int i = 0; i < full; ++i)
    if (a.limb[i] != 0) return true;
  const int rest = index % 64;
  return rest != 0 && (a.limb[full] & ((u64{1} << rest) - 1)) != 0;
}

inline int leading_bit(const Fixed &a) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a.limb[i] != 0) return i * 64 + 63 - __builtin_clzll(a.limb[i]);
  return -1;
}

// The double nearest to a * 2^scale, for a > 0: overflow gives +inf,
// results below the normal range are rounded as subnormals.
inline double round_to_double(const Fixed &a, int scale) {
  const int top = leading_bit(a);
  const int exponent = top - kFractionBits + scale;  // of the leading bit
  if (exponent > 1023) return from_bits(0x7FF0000000000000u);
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
  if (e > 1023) return from_bits(0x7FF0000000000000u);
  return from_bits((static_cast<u64>(e + 1023) << 52) | (kept & ((u64{1} << 52) - 1)));
}

}  // namespace tarvelo::fixed_point
