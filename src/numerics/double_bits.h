// The bits of a double and back, through memcpy: no aliasing games, and no
// call into the math library.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarvelo {

inline std::uint64_t to_bits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

inline double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace tarvelo
