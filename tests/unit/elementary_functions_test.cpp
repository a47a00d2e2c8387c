// The library's own exp and tanh: special values and thresholds, and a
// fixed sample whose every result was checked against MPFR, reproduced bit
// for bit by every build (the Windows build under wine).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kernel_sets.h"
#include "model/activation.h"
#include "numerics/elementary_functions.h"
#include "rounding/elementary_sample.h"
#include "support/doubles.h"

namespace {

using elementary_sample::Function;
using test_support::bits;
using test_support::kInf;
using test_support::kNaN;

struct Case {
  double x;
  double expected;  // correctly rounded, from MPFR
};

void expect_bits(double got, double expected, double x, const char *name) {
  if (expected != expected) {
    EXPECT_NE(got, got) << name << "(" << x << ")";
    return;
  }
  EXPECT_EQ(bits(got), bits(expected)) << name << "(" << std::hexfloat << x << ") = " << got << ", expected "
                                       << expected;
}

TEST(CorrectlyRoundedExp, SpecialValuesAndThresholds) {
  const Case cases[] = {
      {0.0, 1.0},
      {-0.0, 1.0},
      {kInf, kInf},
      {-kInf, 0.0},
      {kNaN, kNaN},
      {0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023},  // the last finite result
      {0x1.62e42fefa39f0p+9, kInf},                     // the first overflow
      {-0x1.74910d52d3051p+9, 0x1p-1074},               // the last non-zero result
      {-0x1.74910d52d3052p+9, 0.0},
      {-0x1.6232bdd7abcd2p+9, 0x1.000000000007cp-1022},  // where results become subnormal
      {-0x1.72p+9, 0x0.0000000000055p-1022},             // a subnormal result
      {-0x1.8p-54, 0x1.fffffffffffffp-1},                // just below 1, not 1
      {0x1.8p-54, 1.0},
      {0x1p-53, 0x1.0000000000001p+0},
      {1.0, 0x1.5bf0a8b145769p+1},
      {-1.0, 0x1.78b56362cef38p-2},
      {0.5, 0x1.a61298e1e069cp+0},
      // Within about 2^-75 of a midpoint: only the accurate path decides.
      {0x1p-26, 0x1.0000004000001p+0},
      {-0x1.6a09e68p-27, 0x1.ffffffa57d867p-1},
  };
  for (const Case &c : cases) expect_bits(tarvelo::correctly_rounded_exp(c.x), c.expected, c.x, "exp");
}

TEST(CorrectlyRoundedTanh, SpecialValuesAndThresholds) {
  const Case cases[] = {
      {0.0, 0.0},
      {-0.0, -0.0},
      {0x1p-1074, 0x1p-1074},
      {-0x1p-1060, -0x1p-1060},
      {kInf, 1.0},
      {-kInf, -1.0},
      {kNaN, kNaN},
      {0x1p-27, 0x1p-27},
      {0x1.8p-27, 0x1.8p-27},
      {0x1.4f8b588e368f1p-17, 0x1.4f8b588e06854p-17},
      {0.5, 0x1.d9353d7568af3p-2},
      {0x1.250bfe1b082f5p-26, 0x1.250bfe1b082f5p-26},  // within 2^-120 of a midpoint
      {-1.0, -0x1.85efab514f394p-1},
      {3.0, 0x1.fd77d111a0bp-1},
      {19.0, 0x1.fffffffffffffp-1},
      {0x1.30fc1931f093ep+4, 0x1.fffffffffffffp-1},  // the last input below 1
      {19.1, 1.0},
      {-1e300, -1.0},
  };
  for (const Case &c : cases) expect_bits(tarvelo::correctly_rounded_tanh(c.x), c.expected, c.x, "tanh");
}

// Every result of this sample was compared with MPFR's correct rounding by
// tests/rounding/check_against_mpfr (seed 1, 300000 inputs per function);
// the digests of those results are fixed here, so a build whose bits differ
// anywhere in the sample fails.
TEST(CorrectlyRounded, SampleCheckedAgainstMpfrIsReproduced) {
  struct Expected {
    Function f;
    std::uint64_t digest;
  };
  // With the fast paths of every kernel set this machine runs.
  for (const Expected &e :
       {Expected{Function::kExp, 0xa8c0a2308832df8du}, Expected{Function::kTanh, 0xd60a46796f30f176u}}) {
    for (const tarvelo::KernelSet *set : tarvelo::runnable_kernel_sets()) {
      elementary_sample::Digest digest;
      for (std::uint64_t i = 0; i < 300000; ++i) {
        const double x = elementary_sample::input(e.f, 1, i);
        digest.add(e.f == Function::kExp ? tarvelo::correctly_rounded_exp(set->fast_paths, x)
                                         : tarvelo::correctly_rounded_tanh(set->fast_paths, x));
      }
      EXPECT_EQ(digest.value, e.digest) << (e.f == Function::kExp ? "exp" : "tanh") << " with " << set->name;

      // The same sample as one array, as the layers pass their outputs.
      std::vector<double> xs(300000);
      for (std::uint64_t i = 0; i < xs.size(); ++i) xs[i] = elementary_sample::input(e.f, 1, i);
      (e.f == Function::kExp ? set->exp_many : set->tanh_many)(xs.data(), xs.data(), xs.size());
      elementary_sample::Digest array_digest;
      for (double y : xs) array_digest.add(y);
      EXPECT_EQ(array_digest.value, e.digest)
          << (e.f == Function::kExp ? "exp" : "tanh") << " over an array with " << set->name;
    }
  }
}

// The hardest inputs known (tests/data/hard_cases.txt): results within
// 2^-47 ulp or less of a midpoint, which only the accurate path decides.
// With every kernel set's fast paths, one by one and over one array, both
// signs for tanh (odd), and the accurate path alone.
TEST(CorrectlyRounded, HardestKnownCasesWithEveryKernelSet) {
  struct HardCase {
    const char *function;
    double x, expected;
  };
  const HardCase cases[] = {
#include "hard_cases.inc"
  };
  std::vector<double> exp_x, exp_expected, tanh_x, tanh_expected;
  for (const HardCase &c : cases) {
    const bool is_exp = std::string(c.function) == "exp";
    (is_exp ? exp_x : tanh_x).push_back(c.x);
    (is_exp ? exp_expected : tanh_expected).push_back(c.expected);
    if (!is_exp) {
      tanh_x.push_back(-c.x);
      tanh_expected.push_back(-c.expected);
    }
  }
  ASSERT_FALSE(exp_x.empty());
  ASSERT_FALSE(tanh_x.empty());
  for (std::size_t i = 0; i < exp_x.size(); ++i)
    expect_bits(tarvelo::accurate_exp(exp_x[i]), exp_expected[i], exp_x[i], "accurate exp");
  for (std::size_t i = 0; i < tanh_x.size(); ++i)
    expect_bits(tarvelo::accurate_tanh(tanh_x[i]), tanh_expected[i], tanh_x[i], "accurate tanh");
  for (const tarvelo::KernelSet *set : tarvelo::runnable_kernel_sets()) {
    SCOPED_TRACE(set->name);
    std::vector<double> exp_y(exp_x.size()), tanh_y(tanh_x.size());
    set->exp_many(exp_x.data(), exp_y.data(), exp_x.size());
    set->tanh_many(tanh_x.data(), tanh_y.data(), tanh_x.size());
    for (std::size_t i = 0; i < exp_x.size(); ++i) {
      expect_bits(tarvelo::correctly_rounded_exp(set->fast_paths, exp_x[i]), exp_expected[i], exp_x[i], "exp");
      expect_bits(exp_y[i], exp_expected[i], exp_x[i], "exp over an array");
    }
    for (std::size_t i = 0; i < tanh_x.size(); ++i) {
      expect_bits(tarvelo::correctly_rounded_tanh(set->fast_paths, tanh_x[i]), tanh_expected[i], tanh_x[i], "tanh");
      expect_bits(tanh_y[i], tanh_expected[i], tanh_x[i], "tanh over an array");
    }
  }
}

// The accurate path is taken rarely; on its own it must give the same
// results as the fast path wherever both decide.
TEST(CorrectlyRounded, AccuratePathAgreesWithFastPath) {
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const double x = elementary_sample::input(Function::kExp, 7, i);
    if (x > -746 && x < 746)
      expect_bits(tarvelo::accurate_exp(x), tarvelo::correctly_rounded_exp(x), x, "accurate exp");
    const double t = elementary_sample::input(Function::kTanh, 7, i);
    if (t > -19.1 && t < 19.1)
      expect_bits(tarvelo::accurate_tanh(t), tarvelo::correctly_rounded_tanh(t), t, "accurate tanh");
  }
}

TEST(Activations, SigmoidAndTanhUseTheCorrectlyRoundedFunctions) {
  // e^z for z in (-2^-53, -2^-54) is 1 - 2^-53, so the sigmoid is just below
  // one half there (a runtime whose exp returns 1 gives 0.5).
  EXPECT_EQ(tarvelo::activate(tarvelo::kSigmoid, -0x1.8p-54), 0x1.fffffffffffffp-2);
  EXPECT_EQ(tarvelo::activate(tarvelo::kSigmoid, 0.0), 0.5);
  EXPECT_EQ(tarvelo::activate(tarvelo::kSigmoid, -800.0), 0.0);
  EXPECT_EQ(tarvelo::activate(tarvelo::kSigmoid, 800.0), 1.0);
  EXPECT_EQ(tarvelo::activate(tarvelo::kTanh, 0.5), 0x1.d9353d7568af3p-2);
  EXPECT_EQ(tarvelo::activate(tarvelo::kBipolarSigmoid, kInf), 1.0);
}

}  // namespace
