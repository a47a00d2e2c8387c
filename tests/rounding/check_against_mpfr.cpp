// Checks the library's exp and tanh against MPFR's correctly rounded
// results: random inputs over every binade that matters, values next to
// every threshold, known hard-to-round cases and the special values. Prints
// the misroundings it finds (none expected) and those of the system's
// libm on the same inputs, for comparison, and the digest of the sample that
// the unit tests of both builds reproduce.
//
//   check_against_mpfr [inputs per function] [seed]
#include <mpfr.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernels/kernel_sets.h"
#include "numerics/elementary_functions.h"
#include "rounding/elementary_sample.h"

namespace {

using elementary_sample::Function;

double reference(Function f, double x) {
  static bool ready = false;
  static mpfr_t in, out;
  if (!ready) {
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_init2(in, 53);
    mpfr_init2(out, 53);
    ready = true;
  }
  mpfr_set_d(in, x, MPFR_RNDN);
  int t = f == Function::kExp ? mpfr_exp(out, in, MPFR_RNDN) : mpfr_tanh(out, in, MPFR_RNDN);
  t = mpfr_subnormalize(out, t, MPFR_RNDN);
  return mpfr_get_d(out, MPFR_RNDN);
}

bool same(double a, double b) { return test_support::bits(a) == test_support::bits(b) || (a != a && b != b); }

double ours(Function f, double x) {
  return f == Function::kExp ? tarvelo::correctly_rounded_exp(x) : tarvelo::correctly_rounded_tanh(x);
}
// With the fast paths of a given kernel set.
double with_set(const tarvelo::KernelSet &set, Function f, double x) {
  return f == Function::kExp ? tarvelo::correctly_rounded_exp(set.fast_paths, x)
                             : tarvelo::correctly_rounded_tanh(set.fast_paths, x);
}
// A whole array through a kernel set's exp_many or tanh_many, as the layers
// call them: the vector sets decide most lanes in vectors.
std::vector<double> array_with_set(const tarvelo::KernelSet &set, Function f, const std::vector<double> &x) {
  std::vector<double> y(x.size());
  (f == Function::kExp ? set.exp_many : set.tanh_many)(x.data(), y.data(), x.size());
  return y;
}
double accurate(Function f, double x) {
  return f == Function::kExp ? tarvelo::accurate_exp(x) : tarvelo::accurate_tanh(x);
}
double system_libm(Function f, double x) { return f == Function::kExp ? std::exp(x) : std::tanh(x); }
const char *name(Function f) { return f == Function::kExp ? "exp" : "tanh"; }

// The doubles within `ulps` steps of x.
void around(double x, int ulps, std::vector<double> &out) {
  double below = x, above = x;
  out.push_back(x);
  for (int i = 0; i < ulps; ++i) {
    below = std::nextafter(below, -INFINITY);
    above = std::nextafter(above, INFINITY);
    out.push_back(below);
    out.push_back(above);
  }
}

std::vector<double> edge_inputs(Function f) {
  std::vector<double> v = {0.0, -0.0, INFINITY, -INFINITY, NAN,    0x1p-1074, -0x1p-1074, 0x1p-1022, -0x1p-1022,
                           1.0, -1.0, 0.5,      -0.5,      1e-300, -1e-300,   1e308,      -1e308};
  const double thresholds_exp[] = {
      709.782712893384,    // last finite result
      -745.1332191019411,  // last non-zero result (rounds to 2^-1074)
      -708.3964185322641,  // results become subnormal
      -745.1332191019412, 709.0, -708.3, 709.79, -745.14, 0x1p-54, -0x1p-54, 0x1p-53, -0x1p-53,
  };
  const double thresholds_tanh[] = {0x1p-27,
                                    -0x1p-27,
                                    19.1,
                                    -19.1,
                                    19.0615474653980,
                                    -19.0615474653980,
                                    0x1.5p-27,
                                    0.5493061443340549,
                                    0x1.62e42fefa39efp-9,
                                    20.0,
                                    0.0013,
                                    0.25,
                                    -0.25,
                                    0x1p-6,
                                    -0x1p-6};
  if (f == Function::kExp) {
    for (double t : thresholds_exp) around(t, 40, v);
  } else {
    for (double t : thresholds_tanh) around(t, 40, v);
  }
  // Hard to round by construction; only the accurate path decides them.
  // - exp, x = 2^-26 + i 2^-52: 1 + x is a double and x^2/2 = 2^-53 +
  //   i 2^-78 + ..., so e^x lies within about 2^-72 of the midpoint
  //   1 + x + 2^-53.
  // - exp, x = -(n + i) 2^-53 with n 2^-53 close to 2^-26.5: 1 + x is a
  //   double and x^2/2 is close to 2^-54, half an ulp below 1.
  // - tanh, x close to (3 * 2^-79)^(1/3): x^3/3 is close to 2^-79, half an
  //   ulp of x, so tanh x = x - x^3/3 + ... lies within about 2^-120 of a
  //   midpoint.
  const double n = std::round(std::ldexp(std::sqrt(2.0), 26));
  double tanh_hard = std::cbrt(3.0) * std::ldexp(1.0, -26) * std::cbrt(std::ldexp(1.0, -1));
  for (int i = -64; i <= 64; ++i) {
    if (f == Function::kExp) {
      v.push_back(std::ldexp(1.0, -26) + std::ldexp(i, -52));
      v.push_back(-std::ldexp(n + i, -53));
    }
  }
  if (f == Function::kTanh) around(tanh_hard, 64, v);
  // Inputs where the table index and the reduction change: k ln2/256 and the
  // midpoints between them; for exp also where e^x is subnormal or near
  // overflow, the largest |k| the reduction meets.
  for (int k = -3000; k <= 3000; k += 7) {
    const double x = k * 0.0027076061740622863;
    if (f == Function::kTanh && std::fabs(x) > 19) continue;
    around(f == Function::kExp ? x : x / 2, 2, v);
  }
  if (f == Function::kExp) {
    for (int k = -275203; k <= -261610; k += 11) around(k * 0.0027076061740622863, 1, v);
    for (int k = 261856; k <= 262143; k += 3) around(k * 0.0027076061740622863, 1, v);
    // A dense random sweep of those two ranges, which the binades sample
    // thinly: -745.14 < x < -708.3 and 709 < x < 709.79.
    std::uint64_t state = 745;
    for (int i = 0; i < 40000; ++i) {
      const double u = static_cast<double>(elementary_sample::splitmix64(state) >> 11) * 0x1p-53;
      v.push_back(i % 8 == 0 ? 709.0 + 0.79 * u : -745.14 + (745.14 - 708.3) * u);
    }
  }
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  int failures = 0;
  const std::vector<const tarvelo::KernelSet *> sets = tarvelo::runnable_kernel_sets();
  std::printf("kernel set in use: %s; checked beside it:", tarvelo::kernels().name);
  for (const tarvelo::KernelSet *set : sets)
    if (set != &tarvelo::kernels()) std::printf(" %s", set->name);
  std::printf("\n");
  for (Function f : {Function::kExp, Function::kTanh}) {
    std::uint64_t wrong = 0, other_sets_wrong = 0, arrays_wrong = 0, accurate_wrong = 0, libm_wrong = 0,
                  edges_wrong = 0;
    const std::vector<double> edges = edge_inputs(f);
    std::vector<std::vector<double>> edge_arrays;
    for (const tarvelo::KernelSet *set : sets) edge_arrays.push_back(array_with_set(*set, f, edges));
    for (std::size_t e = 0; e < edges.size(); ++e) {
      const double x = edges[e];
      bool every_set_right = true;
      for (std::size_t s = 0; s < sets.size(); ++s)
        every_set_right = every_set_right && same(with_set(*sets[s], f, x), reference(f, x)) &&
                          same(edge_arrays[s][e], reference(f, x));
      if (!same(ours(f, x), reference(f, x)) || !every_set_right) {
        if (++edges_wrong <= 10)
          std::printf("  %s(%a) = %a, correctly rounded %a\n", name(f), x, ours(f, x), reference(f, x));
      }
    }
    elementary_sample::Digest digest;
    const auto start = std::chrono::steady_clock::now();
    constexpr std::uint64_t kBlock = 1000;
    for (std::uint64_t first = 0; first < count; first += kBlock) {
      std::vector<double> block;
      for (std::uint64_t i = first; i < count && i < first + kBlock; ++i)
        block.push_back(elementary_sample::input(f, seed, i));
      std::vector<std::vector<double>> arrays;
      for (const tarvelo::KernelSet *set : sets) arrays.push_back(array_with_set(*set, f, block));
      for (std::size_t b = 0; b < block.size(); ++b) {
        const std::uint64_t i = first + b;
        const double x = block[b];
        const double expected = reference(f, x);
        const double got = ours(f, x);
        digest.add(got);
        if (!same(got, expected) && ++wrong <= 10)
          std::printf("  %s(%a) = %a, correctly rounded %a\n", name(f), x, got, expected);
        for (std::size_t s = 0; s < sets.size(); ++s) {
          if (sets[s] != &tarvelo::kernels() && !same(with_set(*sets[s], f, x), expected) && ++other_sets_wrong <= 10)
            std::printf("  %s %s(%a) = %a, correctly rounded %a\n", sets[s]->name, name(f), x, with_set(*sets[s], f, x),
                        expected);
          if (!same(arrays[s][b], expected) && ++arrays_wrong <= 10)
            std::printf("  %s %s over arrays (%a) = %a, correctly rounded %a\n", sets[s]->name, name(f), x,
                        arrays[s][b], expected);
        }
        // The accurate path alone, on a slice of the sample.
        const bool in_accurate_domain = f == Function::kExp ? std::fabs(x) < 746 : std::fabs(x) < 19.1;
        if (i % 64 == 0 && in_accurate_domain && !same(accurate(f, x), expected) && ++accurate_wrong <= 10)
          std::printf("  accurate %s(%a) = %a, correctly rounded %a\n", name(f), x, accurate(f, x), expected);
        if (!same(system_libm(f, x), expected)) ++libm_wrong;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-4s: %" PRIu64 " random inputs (seed %" PRIu64 "): %" PRIu64 " misrounded, accurate path %" PRIu64
                " of %" PRIu64 " misrounded, other kernel sets %" PRIu64 " misrounded, over arrays (every set) %" PRIu64
                " misrounded; %zu edge inputs: %" PRIu64 " misrounded; system libm misrounds %" PRIu64
                " of the random inputs; sample digest %016" PRIx64 " (%.0f s)\n",
                name(f), count, seed, wrong, accurate_wrong, (count + 63) / 64, other_sets_wrong, arrays_wrong,
                edges.size(), edges_wrong, libm_wrong, digest.value, seconds);
    failures += wrong + other_sets_wrong + arrays_wrong + accurate_wrong + edges_wrong > 0;
  }
  return failures == 0 ? 0 : 1;
}
