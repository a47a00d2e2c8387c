// Finds inputs of exp and tanh whose results lie closest to a rounding
// midpoint (half-way between two doubles), the inputs any fast path must
// leave to the accurate one, and prints the closest with their correctly
// rounded results, in the format of tests/data/hard_cases.txt:
//
//   find_hard_cases [candidates per family] [cases per function] [seed]
//
// A midpoint m's preimage f^-1(m), rounded to the nearest double x, gives
// f(x) within f'(x) ulp(x) / 2 of m. That is a small fraction of the
// result's ulp where f flattens the input's steps: exp near 0 (e^x = 1 + x
// + ..., with x's ulp far below 1's) and tanh as it nears 1. Each family
// draws midpoints in such a region; MPFR, at 320 bits, computes every
// candidate's distance and its correctly rounded result.
#include <mpfr.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr mpfr_prec_t kPrecision = 320;

struct Found {
  double x;
  double rounded;
  double log2_distance;  // of the distance to the midpoint, in ulps of the result
};

enum class Function { kExp, kTanh };

// f(x) to 320 bits, its correctly rounded double, and log2 of its distance
// to the nearest midpoint in ulps of the result.
Found measure(Function f, double x) {
  mpfr_t in, y, scaled;
  mpfr_inits2(kPrecision, in, y, scaled, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(in, x, MPFR_RNDN);
  if (f == Function::kExp) {
    mpfr_exp(y, in, MPFR_RNDN);
  } else {
    mpfr_tanh(y, in, MPFR_RNDN);
  }
  Found found{x, mpfr_get_d(y, MPFR_RNDN), 0};
  // |y| = 0.1... * 2^E: the result's ulp is 2^(E - 53), so |y| * 2^(53 - E)
  // lies in [2^52, 2^53) and its fraction is the position between doubles.
  mpfr_abs(scaled, y, MPFR_RNDN);
  mpfr_mul_2si(scaled, scaled, 53 - mpfr_get_exp(y), MPFR_RNDN);
  mpfr_frac(scaled, scaled, MPFR_RNDN);
  mpfr_sub_d(scaled, scaled, 0.5, MPFR_RNDN);
  mpfr_abs(scaled, scaled, MPFR_RNDN);
  found.log2_distance = mpfr_zero_p(scaled) ? -1e9 : std::log2(mpfr_get_d(scaled, MPFR_RNDN));
  mpfr_clears(in, y, scaled, static_cast<mpfr_ptr>(nullptr));
  return found;
}

// The double nearest f^-1(m) for the midpoint m = 1 + sign * (2j + 1) * 2^-(53 or 54).
double preimage(Function f, bool above_one, std::uint64_t j) {
  mpfr_t m, x;
  mpfr_inits2(kPrecision, m, x, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_ui(m, 2 * j + 1, MPFR_RNDN);
  mpfr_mul_2si(m, m, above_one ? -53 : -54, MPFR_RNDN);
  if (above_one) {
    mpfr_add_ui(m, m, 1, MPFR_RNDN);
  } else {
    mpfr_ui_sub(m, 1, m, MPFR_RNDN);
  }
  if (f == Function::kExp) {
    mpfr_log(x, m, MPFR_RNDN);
  } else {
    mpfr_atanh(x, m, MPFR_RNDN);
  }
  const double result = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clears(m, x, static_cast<mpfr_ptr>(nullptr));
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  const long candidates = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::size_t keep = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 24;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  std::mt19937_64 engine(seed);
  // j drawn log-uniformly below 2^max_bits: midpoints from next to 1 to
  // 2^(max_bits - 53) away from it.
  auto draw_j = [&](int max_bits) {
    const int bits = std::uniform_int_distribution<int>(0, max_bits)(engine);
    return engine() & ((std::uint64_t{1} << bits) - 1);
  };
  struct Family {
    Function f;
    bool above_one;
    int max_bits;  // of j
    const char *what;
  };
  // exp: e^x = 1 + x + ... just above and just below 1 (|x| < 2^-26);
  // tanh: 1 - tanh x = 2 e^-2x + ... below 2^-30 (x > 10.7).
  const Family families[] = {
      {Function::kExp, true, 26, "exp above 1"},
      {Function::kExp, false, 26, "exp below 1"},
      {Function::kTanh, false, 23, "tanh below 1"},
  };
  for (Function f : {Function::kExp, Function::kTanh}) {
    std::vector<Found> found;
    for (const Family &family : families) {
      if (family.f != f) continue;
      for (long c = 0; c < candidates; ++c) {
        const double x = preimage(f, family.above_one, draw_j(family.max_bits));
        for (double near : {std::nextafter(x, -INFINITY), x, std::nextafter(x, INFINITY)}) {
          if (f == Function::kExp ? std::fabs(near) <= 0x1p-54 : near > 19.1) continue;
          found.push_back(measure(f, near));
        }
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Found &a, const Found &b) { return a.log2_distance < b.log2_distance; });
    // The closest, at most two from each binade of the result's distance
    // from 1 (above or below), so that the cases spread over the regions
    // instead of repeating one pattern.
    auto binade = [](const Found &k) { return std::ilogb(k.rounded - 1.0) * 2 + (k.rounded < 1.0); };
    std::vector<Found> kept;
    for (const Found &candidate : found) {
      int same_binade = 0;
      bool seen = false;
      for (const Found &k : kept) {
        seen = seen || k.x == candidate.x;
        same_binade += binade(k) == binade(candidate);
      }
      if (!seen && same_binade < 2) kept.push_back(candidate);
      if (kept.size() == keep) break;
    }
    for (const Found &k : kept)
      std::printf("%s %a %a %.1f\n", f == Function::kExp ? "exp" : "tanh", k.x, k.rounded, k.log2_distance);
  }
  return 0;
}
