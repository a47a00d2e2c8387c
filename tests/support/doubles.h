// What the tests need of doubles again and again: their bits, the special
// values, and fixed-seed random doubles over the whole range. Header-only and
// free of the library, so host tests can use it too.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace test_support {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every bit of a number.
inline std::uint64_t bits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

inline double from_bits(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Every bit of a number, every NaN alike: x86 passes on the first operand's
// NaN, and compilers order the operands of + and * as they like.
inline std::uint64_t canonical_bits(double d) { return std::isnan(d) ? 0x7FF8000000000000u : bits(d); }

// Doubles from a fixed seed, so that every build and every run draws the
// same ones.
class RandomDoubles {
 public:
  explicit RandomDoubles(std::uint64_t seed) : engine_(seed) {}

  // Over the whole exponent range, or (more often) small enough that sums
  // of them cancel and round; signed zeros, subnormals, the largest
  // magnitudes, infinities and NaN mixed in at special_rate.
  double next(double special_rate) {
    if (std::uniform_real_distribution<double>(0, 1)(engine_) < special_rate) {
      static const double kSpecials[] = {0.0, -0.0, 4.9e-324, -2.5e-310, 1.7e308, -1.7e308, kInf, -kInf, kNaN};
      return kSpecials[engine_() % (sizeof kSpecials / sizeof kSpecials[0])];
    }
    const double mantissa = std::uniform_real_distribution<double>(-2, 2)(engine_);
    switch (engine_() % 4) {
      case 0: return std::ldexp(mantissa, std::uniform_int_distribution<int>(-1074, 1023)(engine_));
      case 1: return std::ldexp(mantissa, std::uniform_int_distribution<int>(-60, 60)(engine_));
      default: return mantissa;  // sums that cancel and round
    }
  }

  std::vector<double> many(std::size_t n, double special_rate) {
    std::vector<double> v(n);
    for (double &d : v) d = next(special_rate);
    return v;
  }

  // Either sign, magnitude in [2^min_exponent, 2^(max_exponent + 1)).
  double in_binades(int min_exponent, int max_exponent) {
    std::uniform_int_distribution<int> exponent(min_exponent, max_exponent);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    const double sign = (engine_() & 1) ? -1.0 : 1.0;
    return sign * std::ldexp(mantissa(engine_), exponent(engine_));
  }

  // Any 64-bit pattern: NaNs and infinities included.
  double any_bits() { return from_bits(engine_()); }

  // The generator itself, for tests that draw their own distributions.
  std::mt19937_64 &engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

}  // namespace test_support
