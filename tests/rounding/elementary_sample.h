// The inputs on which exp and tanh are checked: random doubles spread
// evenly over every binade where the functions do real work, both signs,
// from a fixed-seed generator, so that every build checks the same values.
#pragma once

#include <cstdint>

#include "support/doubles.h"

namespace elementary_sample {

inline std::uint64_t splitmix64(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

enum class Function { kExp, kTanh };

// Binades [2^e, 2^(e+1)) sampled: exp from 2^-54 (below, e^x rounds to 1)
// to 2^9 (beyond 746 it is 0 or infinity); tanh from 2^-28 (below 2^-27,
// tanh x rounds to x) to 2^4 (beyond 19.1 it rounds to 1).
inline int lowest_binade(Function f) { return f == Function::kExp ? -54 : -28; }
inline int highest_binade(Function f) { return f == Function::kExp ? 9 : 4; }

// The i-th input for f from the generator seeded with `seed`.
inline double input(Function f, std::uint64_t seed, std::uint64_t i) {
  std::uint64_t state = seed * 0x100000001B3u + i;
  const std::uint64_t r = splitmix64(state);
  const int binades = highest_binade(f) - lowest_binade(f) + 1;
  const int e = lowest_binade(f) + static_cast<int>((r >> 53) % static_cast<std::uint64_t>(binades));
  const std::uint64_t mantissa = r & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t sign = (r >> 52) & 1;
  return test_support::from_bits((sign << 63) | (static_cast<std::uint64_t>(e + 1023) << 52) | mantissa);
}

// FNV-1a over the bits of a sequence of results.
struct Digest {
  std::uint64_t value = 0xCBF29CE484222325u;
  void add(double d) {
    std::uint64_t bits = test_support::bits(d);
    for (int i = 0; i < 8; ++i, bits >>= 8) value = (value ^ (bits & 0xFF)) * 0x100000001B3u;
  }
};

}  // namespace elementary_sample
