#include "fused_multiply_add.h"

#include <cstdint>

#include "double_bits.h"

namespace tarvelo {
namespace {

using u128 = unsigned __int128;

constexpr int kMantissaBits = 52;
constexpr int kExponentBias = 1023;
constexpr int kMinExponent = -1074;  // exponent of the smallest subnormal's bit

// A finite non-zero double as sign, integer significand and exponent:
// |value| = significand * 2^exponent.
struct Unpacked {
  bool negative;
  std::uint64_t significand;
  int exponent;
};

Unpacked unpack(double d) {
  const std::uint64_t u = to_bits(d);
  const int field = static_cast<int>((u >> kMantissaBits) & 0x7FF);
  const std::uint64_t fraction = u & ((std::uint64_t{1} << kMantissaBits) - 1);
  if (field == 0) return {(u >> 63) != 0, fraction, kMinExponent};
  return {(u >> 63) != 0, fraction | (std::uint64_t{1} << kMantissaBits), field - kExponentBias - kMantissaBits};
}

int highest_bit(u128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 127 - __builtin_clzll(high);
  return 63 - __builtin_clzll(static_cast<std::uint64_t>(v));
}

// Shifts right, folding every lost bit into the lowest bit (sticky), so that
// rounding later still sees that something non-zero was there.
u128 shift_right_sticky(u128 v, int shift) {
  if (shift <= 0) return v;
  if (shift >= 128) return v != 0 ? 1 : 0;
  const u128 lost = v & ((u128{1} << shift) - 1);
  return (v >> shift) | (lost != 0 ? 1 : 0);
}

// Rounds (-1)^negative * magnitude * 2^exponent to the nearest double, ties
// to even, including subnormal results and overflow to infinity.
double round_to_double(bool negative, u128 magnitude, int exponent) {
  const std::uint64_t sign = negative ? (std::uint64_t{1} << 63) : 0;
  if (magnitude == 0) return from_bits(sign);
  const int top = highest_bit(magnitude);
  int shift = top - kMantissaBits;                                       // keep 53 bits ...
  if (exponent + shift < kMinExponent) shift = kMinExponent - exponent;  // ... or fewer when subnormal
  std::uint64_t kept;
  if (shift <= 0) {
    kept = static_cast<std::uint64_t>(magnitude << -shift);
  } else if (shift >= 128) {
    return from_bits(sign);  // far below half the smallest subnormal
  } else {
    kept = static_cast<std::uint64_t>(magnitude >> shift);
    const u128 rest = magnitude & ((u128{1} << shift) - 1);
    const u128 half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  }
  int result_exponent = exponent + shift;                   // exponent of kept's lowest bit
  if (kept == (std::uint64_t{1} << (kMantissaBits + 1))) {  // rounding carried out
    kept >>= 1;
    ++result_exponent;
  }
  if (kept < (std::uint64_t{1} << kMantissaBits)) return from_bits(sign | kept);  // subnormal
  const int field = result_exponent + kMantissaBits + kExponentBias;
  if (field >= 0x7FF) return from_bits(sign | (std::uint64_t{0x7FF} << kMantissaBits));
  return from_bits(sign | (static_cast<std::uint64_t>(field) << kMantissaBits) |
                   (kept & ((std::uint64_t{1} << kMantissaBits) - 1)));
}

bool is_finite(double d) { return ((to_bits(d) >> kMantissaBits) & 0x7FF) != 0x7FF; }

}  // namespace

double fma_software(double a, double b, double c) {
  // Infinities and NaNs: the plain operations give the IEEE result, except
  // that a finite product must not overflow before meeting an infinite c.
  if (!is_finite(a) || !is_finite(b)) return a * b + c;
  if (!is_finite(c)) return c;
  // An exactly zero product: the sum of two exact values, signed as IEEE says.
  if (a == 0.0 || b == 0.0) return a * b + c;
  // A zero addend: the correctly rounded product (keeping the sign of a
  // product that underflows to zero).
  if (c == 0.0) return a * b;

  const Unpacked ua = unpack(a), ub = unpack(b), uc = unpack(c);
  // Both terms as 128-bit integers with their highest bit at 125, leaving
  // room for the carry of an addition.
  u128 product = u128{ua.significand} * ub.significand;
  int product_exponent = ua.exponent + ub.exponent;
  const int product_shift = 125 - highest_bit(product);
  product <<= product_shift;
  product_exponent -= product_shift;
  const bool product_negative = ua.negative != ub.negative;

  u128 addend = uc.significand;
  int addend_exponent = uc.exponent;
  const int addend_shift = 125 - highest_bit(addend);
  addend <<= addend_shift;
  addend_exponent -= addend_shift;

  // Align to the larger exponent. Bits are lost only when the exponents
  // differ by more than 20, and then at most one bit cancels, so a sticky
  // bit far below the rounding position keeps the rounding exact.
  int exponent;
  if (product_exponent >= addend_exponent) {
    addend = shift_right_sticky(addend, product_exponent - addend_exponent);
    exponent = product_exponent;
  } else {
    product = shift_right_sticky(product, addend_exponent - product_exponent);
    exponent = addend_exponent;
  }

  if (product_negative == uc.negative) return round_to_double(uc.negative, product + addend, exponent);
  if (product == addend) return 0.0;  // exact cancellation is +0 when rounding to nearest
  if (product > addend) return round_to_double(product_negative, product - addend, exponent);
  return round_to_double(uc.negative, addend - product, exponent);
}

#if defined(TARVELO_X86_64)
double fma_hardware(double a, double b, double c) { return fma3_instruction(a, b, c); }
#elif defined(TARVELO_AARCH64)
double fma_hardware(double a, double b, double c) { return fmadd_instruction(a, b, c); }
#else
double fma_hardware(double a, double b, double c) { return fma_software(a, b, c); }
#endif

}  // namespace tarvelo
