/*
 * Checks that a * b + c is rounded only once, in the software version, the hardware version and
 * the one the loaded kernels dispatch to. All three run through one table of hand-picked cases.
 * Random operands then compare the software version with the hardware and, outside Windows, with
 * glibc, since no expected values exist for those. Every comparison goes through same_double,
 * which is stricter than == for zeros and looser for NaNs.
 */
#include "numerics/fused_multiply_add.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kernels/kernel_sets.h"
#include "platform/cpu_features.h"
#include "support/doubles.h"

namespace tarvelo {
namespace {

using test_support::bits;
using test_support::kInf;
using test_support::kNaN;

// Same value and, for zeros, the same sign; every NaN equals every NaN.
::testing::AssertionResult same_double(double expected, double actual) {
  // NaNs are handled before the bit comparison because two of them may differ in sign or payload.
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  if (bits(expected) == bits(actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << "expected " << expected << ", got " << actual;
}

// 2^-1074, the spacing of the subnormals. Half of it cannot be represented, so products such as
// kTiny * 0.5 make exact ties.
const double kTiny = std::numeric_limits<double>::denorm_min();

// The expected value is the exact a * b + c rounded once; what names the case in a failure
// message.
struct HardCase {
  const char *what;
  double a, b, c, expected;
};

// In the first row the exact product is 1 + 2^-53 - 2^-105. Rounding it before the addition would
// give 1 and a final result of 0, while one rounding keeps 2^-53 - 2^-105. At the top of the range
// doubles are 2^971 apart, so adding 2^970 to DBL_MAX is a tie that goes to infinity, and 2^969 is
// not enough to leave DBL_MAX.
const HardCase kHardCases[] = {
    {"cancellation keeps the low product bits", 0x1.0000000000001p0, 0x1.fffffffffffffp-1, -1.0, 0x1.ffffffffffffep-54},
    {"exact tie rounds to even (up)", 0x1.0000000000001p0, 1.0, 0x1p-53, 0x1.0000000000002p0},
    {"exact tie rounds to even (down)", 1.0, 1.0, 0x1p-53, 1.0},
    {"just above a tie rounds up", 0x1.0000000000001p0, 0x1.0000000000001p0, -0x1.8p-52, 0x1.0000000000001p0},
    {"just below a tie rounds down", 0x1.0000000000001p0, 0x1.fffffffffffffp-1, 0x1p-200, 1.0},
    {"far smaller addend only sets the sticky bit", 1.0, 1.0, 0x1p-300, 1.0},
    {"far smaller product only sets the sticky bit", 0x1p-300, 0x1p-300, -1.0, -1.0},
    {"subnormal tie rounds to even (up)", kTiny, 0.5, kTiny, 2 * kTiny},
    {"subnormal below a tie", kTiny, 0.25, kTiny, kTiny},
    {"exact subnormal sum", 0x1p-1022, 0.5, kTiny, 0x1p-1023 + kTiny},
    {"result below half the smallest subnormal", 0x1.0000000000001p-1022, 0x1.fffffffffffffp-1, -0x1p-1022, 0.0},
    {"half the smallest subnormal ties to zero", -kTiny, 0.5, kTiny, 0.0},
    {"product beyond the range, sum inside", 0x1p1023, 2.0, -0x1p1023, 0x1p1023},
    {"largest double survives an overflowing product", DBL_MAX, 2.0, -DBL_MAX, DBL_MAX},
    {"overflow after rounding", DBL_MAX, 1.0, 0x1p970, kInf},
    {"just below overflow", DBL_MAX, 1.0, 0x1p969, DBL_MAX},
    {"overflowing product with zero addend", 0x1p1023, 2.0, 0.0, kInf},
    {"infinite addend beats an overflowing product", DBL_MAX, 2.0, -kInf, -kInf},
    {"infinity times zero", kInf, 0.0, 1.0, kNaN},
    {"opposite infinities", kInf, 1.0, -kInf, kNaN},
    {"infinite addend", 3.0, 4.0, kInf, kInf},
    {"infinite product", kInf, 2.0, kInf, kInf},
    {"NaN factor", kNaN, 1.0, 1.0, kNaN},
    {"NaN addend", 1.0, 1.0, kNaN, kNaN},
    {"exact cancellation is +0", 1.0, 1.0, -1.0, 0.0},
    {"-0 product plus +0 is +0", -1.0, 0.0, 0.0, 0.0},
    {"-0 product plus -0 is -0", -1.0, 0.0, -0.0, -0.0},
    {"underflowing negative product keeps its sign", -0x1p-600, 0x1p-600, 0.0, -0.0},
    {"underflowing product plus -0 keeps the product's sign", 0x1p-600, 0x1p-600, -0.0, 0.0},
    {"zero addend gives the rounded product", 0.1, 0.3, 0.0, 0.1 * 0.3},
    {"much larger addend of opposite sign, with a borrow", 0x1p-60, -0x1.8p0, 1.0, 1.0},
};

// Needs no CPU feature, so this test runs on every machine.
TEST(FusedMultiplyAdd, SoftwareGetsTheHardCasesRight) {
  for (const HardCase &c : kHardCases) EXPECT_TRUE(same_double(c.expected, fma_software(c.a, c.b, c.c))) << c.what;
}

TEST(FusedMultiplyAdd, DispatchedKernelGetsTheHardCasesRight) {
  for (const HardCase &c : kHardCases)
    EXPECT_TRUE(same_double(c.expected, fused_multiply_add(c.a, c.b, c.c))) << c.what;
}

TEST(FusedMultiplyAdd, HardwareGetsTheHardCasesRight) {
  // The skip has to come before any call of fma_hardware, as a CPU without the instruction would
  // fault on it.
  if (!read_cpu_features().fma) GTEST_SKIP() << "this CPU has no FMA3";
  // Also requires the dispatcher to have picked the hardware version on such a CPU.
  EXPECT_EQ(kernels().fma, &fma_hardware);
  for (const HardCase &c : kHardCases) EXPECT_TRUE(same_double(c.expected, fma_hardware(c.a, c.b, c.c))) << c.what;
}

// Random operands built to hit cancellation, widely different exponents,
// subnormals and the edges of the range.
class OperandSource {
 public:
  explicit OperandSource(std::uint64_t seed) : random_(seed) {}

  // Sets all three operands in every branch. The choice of branch draws from the same engine as
  // the operands, so adding or reordering cases changes every later triple for a given seed.
  void triple(double &a, double &b, double &c) {
    auto any = [this](int min_exponent, int max_exponent) { return random_.in_binades(min_exponent, max_exponent); };
    switch (random_.engine()() % 5) {
      case 0:  // ordinary magnitudes
        a = any(-30, 30), b = any(-30, 30), c = any(-60, 60);
        break;
      case 1:  // c nearly cancels the product
        // a * b is rounded here, so even when the last factor rounds to 1 the true sum is the
        // product's rounding error, which only a fused operation recovers.
        a = any(-30, 30), b = any(-30, 30), c = -(a * b) * (1 + any(-60, -20));
        break;
      case 2:  // subnormal results
        // The exponents of a and b add up to between -1080 and -1020, so products fall on both
        // sides of the smallest normal, 2^-1022, and below the smallest subnormal.
        a = any(-540, -500), b = any(-540, -520), c = any(-1074, -1022);
        break;
      case 3:  // near overflow
        // The exponents add up to at most 1023, but the significands can carry the product past
        // the range. c is then computed from an infinite a * b and is infinite too.
        a = any(500, 523), b = any(480, 500), c = -(a * b) * any(-2, 0);
        break;
      default:  // random bit patterns, including NaN and infinities
        a = random_.any_bits(), b = random_.any_bits(), c = random_.any_bits();
        break;
    }
  }

 private:
  test_support::RandomDoubles random_;
};

TEST(FusedMultiplyAdd, SoftwareAgreesWithHardwareOnRandomOperands) {
  if (!read_cpu_features().fma) GTEST_SKIP() << "this CPU has no FMA3";
  OperandSource source(12345);
  int mismatches = 0;
  for (int i = 0; i < 2000000; ++i) {
    double a, b, c;
    source.triple(a, b, c);
    const double hw = fma_hardware(a, b, c), sw = fma_software(a, b, c);
    // The counter grows only on a mismatch, because && evaluates it last. The first five are
    // printed in hexadecimal, so they can be replayed exactly, and the rest are only counted.
    if (!same_double(hw, sw) && ++mismatches <= 5)
      ADD_FAILURE() << std::hexfloat << "fma(" << a << ", " << b << ", " << c << "): hardware " << hw << ", software "
                    << sw;
  }
  EXPECT_EQ(mismatches, 0);
}

#if !defined(_WIN32)
// glibc's fma is correctly rounded, so it is a third, independent opinion.
TEST(FusedMultiplyAdd, SoftwareAgreesWithGlibcOnRandomOperands) {
  // A seed other than the hardware comparison's gives this test different triples.
  OperandSource source(999);
  int mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    double a, b, c;
    source.triple(a, b, c);
    const double reference = std::fma(a, b, c), sw = fma_software(a, b, c);
    if (!same_double(reference, sw) && ++mismatches <= 5)
      ADD_FAILURE() << std::hexfloat << "fma(" << a << ", " << b << ", " << c << "): glibc " << reference
                    << ", software " << sw;
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
}  // namespace tarvelo
