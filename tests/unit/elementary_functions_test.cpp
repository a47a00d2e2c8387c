// The library's own exp and tanh: special values and thresholds, and a
// fixed sample whose every result was checked against MPFR, reproduced bit
// for bit by every build (the Windows build under wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kernel_sets.h"
#include "model/activation.h"
#include "model/dense_layer.h"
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

// e^x where the result is subnormal or near overflow: the correctly rounded
// value from the accurate path, with x <= -745.14 giving 0 and x >= 709.79
// giving +inf.
double expected_exp(double x) {
  if (x <= -745.14) return 0.0;
  if (x >= 709.79) return kInf;
  return tarvelo::accurate_exp(x);
}

// The inputs where e^x crosses from normal to subnormal, to 0 and to +inf,
// and a dense random sweep between: -745.14 < x < -708.3 and 709 < x <
// 709.79, where 2^m is no longer a normal double of the table's.
std::vector<double> exp_edge_inputs() {
  std::vector<double> xs = {
      0x1.62e42fefa39efp+9,  // the last finite result
      0x1.62e42fefa39f0p+9,  // the first overflow
      0x1.62e42fefa39eep+9,
      0x1.62e42fefa39f1p+9,
      709.0,
      709.78,
      709.79,
      -0x1.74910d52d3051p+9,  // the last non-zero result, 2^-1074
      -0x1.74910d52d3052p+9,  // rounds to 0
      -0x1.74910d52d3050p+9,
      -0x1.74910d52d304fp+9,
      -0x1.74046dfefd9d0p+9,  // e^x nearest 1.5 * 2^-1074: 2^-1074 below, 2^-1073 above
      -0x1.74046dfefd9d1p+9,
      -0x1.74046dfefd9cfp+9,
      -0x1.6232bdd7abcd2p+9,  // -1022 ln 2: where results become subnormal
      -0x1.6232bdd7abcd3p+9,
      -0x1.6232bdd7abcd1p+9,
      -0x1.6232bdd7abcd0p+9,
      -708.397,  // m = -1022 with 2^(j/256) e^r below 1
      -708.3964,
      -708.39,
      -708.3,
      -708.2999999999999,
      -745.13,
      -745.14,
      -745.1399999999999,
      -0x1.72p+9,  // a subnormal result
  };
  std::uint64_t state = 42;
  for (int i = 0; i < 40000; ++i) {
    const double u = static_cast<double>(elementary_sample::splitmix64(state) >> 11) * 0x1p-53;
    xs.push_back(i % 8 == 0 ? 709.0 + 0.79 * u : -745.14 + (745.14 - 708.3) * u);
  }
  return xs;
}

TEST(CorrectlyRoundedExp, SubnormalAndNearOverflowResultsWithEveryKernelSet) {
  const std::vector<double> xs = exp_edge_inputs();
  std::vector<double> expected(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) expected[i] = expected_exp(xs[i]);
  // The vector sets take these lanes apart from the typical ones: arrays
  // where they share vectors with typical inputs, NaNs and inputs beyond
  // the thresholds, at every offset from a vector's start.
  std::vector<double> mixed_x, mixed_expected;
  const double others[] = {-1.5, 0.25, 30.0, kNaN, -800.0, 1e4, 0x1p-60, -0.0, -kInf, kInf};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    mixed_x.push_back(xs[i]);
    mixed_expected.push_back(expected[i]);
    if (i % 3 == 0) {
      const double other = others[(i / 3) % (sizeof others / sizeof others[0])];
      mixed_x.push_back(other);
      mixed_expected.push_back(other != other ? other
                                              : tarvelo::correctly_rounded_exp(tarvelo::kPortableFastPaths, other));
    }
  }
  for (const tarvelo::KernelSet *set : tarvelo::runnable_kernel_sets()) {
    SCOPED_TRACE(set->name);
    std::vector<double> y(xs.size()), mixed_y(mixed_x.size());
    set->exp_many(xs.data(), y.data(), xs.size());
    set->exp_many(mixed_x.data(), mixed_y.data(), mixed_x.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      expect_bits(tarvelo::correctly_rounded_exp(set->fast_paths, xs[i]), expected[i], xs[i], "exp");
      expect_bits(y[i], expected[i], xs[i], "exp over an array");
    }
    for (std::size_t i = 0; i < mixed_x.size(); ++i)
      expect_bits(mixed_y[i], mixed_expected[i], mixed_x[i], "exp over a mixed array");
  }
}

// The vector sets decide tanh's lanes beyond 19.1 (±1) and below 2^-27 (x)
// in the vector; arrays mixing them with typical lanes and NaNs.
TEST(CorrectlyRoundedTanh, SaturatedAndTinyLanesInArraysWithEveryKernelSet) {
  const double inputs[] = {0.0,   -0.0,  0x1p-1074, -0x1p-1060, 0x1.fffffffffffffp-28, 0x1p-27, -0x1p-27, 1e-9,
                           0.3,   -2.0,  19.0,      19.1,       0x1.3199999999999p+4,  -19.2,   40.0,     -700.0,
                           1e300, -kInf, kInf,      kNaN,       0x1.250bfe1b082f5p-26, 0.01,    -0.5,     5.0};
  std::vector<double> xs;
  for (int round = 0; round < 5; ++round)  // every offset from a vector's start
    for (std::size_t i = round; i < sizeof inputs / sizeof inputs[0]; ++i) xs.push_back(inputs[i]);
  for (const tarvelo::KernelSet *set : tarvelo::runnable_kernel_sets()) {
    SCOPED_TRACE(set->name);
    std::vector<double> y(xs.size());
    set->tanh_many(xs.data(), y.data(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
      expect_bits(y[i], tarvelo::correctly_rounded_tanh(tarvelo::kPortableFastPaths, xs[i]), xs[i],
                  "tanh over an array");
  }
}

// A layer of one input and many outputs whose pre-activations sweep the
// range where the sigmoid's e^-|z| is subnormal or 0: its outputs are the
// sigmoid and bipolar sigmoid of the correctly rounded e^-|z|, with every
// kernel set.
TEST(Activations, SaturatingSigmoidsThroughALayerWithEveryKernelSet) {
  const std::vector<double> edges = exp_edge_inputs();
  std::vector<double> weights;
  for (std::size_t i = 0; i < 4000; ++i) {
    const double magnitude = edges[i] < 0 ? -edges[i] : 800.0 - edges[i];  // 708.3 .. 745.14 and beyond
    weights.push_back(i % 2 == 0 ? magnitude : -magnitude);
  }
  const std::string loaded = tarvelo::kernels().name;
  for (const tarvelo::KernelSet *set : tarvelo::runnable_kernel_sets()) {
    SCOPED_TRACE(set->name);
    ASSERT_TRUE(tarvelo::use_kernel_set(set->name));
    for (const std::int32_t act : {tarvelo::kSigmoid, tarvelo::kBipolarSigmoid}) {
      tarvelo::DenseLayer layer(1, weights.size(), act);
      layer.write_weights(weights.data());
      std::fill(layer.mutable_biases(), layer.mutable_biases() + weights.size(), 0.0);
      const double one = 1.0;
      const double *a = layer.forward_pass(&one);
      for (std::size_t i = 0; i < weights.size(); ++i) {
        const double z = weights[i];
        const double e = expected_exp(z >= 0 ? -z : z);
        double s = z >= 0 ? 1.0 / (e + 1.0) : e / (e + 1.0);
        if (act == tarvelo::kBipolarSigmoid) s = (s + s) - 1.0;
        expect_bits(a[i], s, z, act == tarvelo::kSigmoid ? "sigmoid" : "bipolar sigmoid");
        expect_bits(tarvelo::activate(act, z), s, z, "activate");
      }
    }
  }
  ASSERT_TRUE(tarvelo::use_kernel_set(loaded.c_str()));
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
