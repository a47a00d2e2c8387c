/*
 * Checks the compensated sum, the compensated dot product and the 15-bit random generator against
 * exact results. The sums are compared with ==, since the point is the last bit. The generator is
 * called in new threads, because a thread that has already drawn numbers would not begin at the
 * fixed seed.
 */
#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <limits>
#include <thread>
#include <vector>

namespace tarvelo {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

double compensated(std::initializer_list<double> terms) {
  CompensatedSum sum;
  for (double p : terms) neumaier_add(sum, p);
  return sum.value();
}

TEST(NeumaierSum, RecoversWhatPlainSummationLoses) {
  // Each 1.0 vanishes beside 1e100, but the correction collects both. The running sum ends at 0
  // and the correction at 2.
  EXPECT_EQ(compensated({1.0, 1e100, 1.0, -1e100}), 2.0);
  EXPECT_EQ(compensated({0.1, 0.2, 0.3}), 0.6);  // plain left-to-right gives 0.6000000000000001
  EXPECT_EQ(compensated({}), 0.0);
}

TEST(NeumaierSum, InfiniteTermsAndOverflowGiveNaN) {
  // An infinite term makes the correction compute inf - inf, which is NaN, so the result is NaN
  // and not infinity.
  EXPECT_TRUE(std::isnan(compensated({1.0, kInf})));
  EXPECT_TRUE(std::isnan(compensated({kInf, 1.0})));
  EXPECT_TRUE(std::isnan(compensated({1.7e308, 1.7e308})));
}

TEST(NeumaierSum, TieTakesTheFirstBranch) {
  // |s| = |p|: k += (s - t) + p. With s = p = 2^1023 the sum overflows, the
  // first branch gives k = (2^1023 - inf) + 2^1023 = -inf, and the value NaN.
  CompensatedSum sum;
  neumaier_add(sum, 0x1p1023);
  neumaier_add(sum, 0x1p1023);
  EXPECT_EQ(sum.k, -kInf);
  EXPECT_TRUE(std::isnan(sum.value()));
}

TEST(DotCompensated, KeepsTermsThatPlainSummationLoses) {
  const double w[] = {1e16, 1.0, -1e16, 0.25};
  const double x[] = {1.0, 1.0, 1.0, 2.0};
  // Plain summation: 1e16 + 1 rounds back to 1e16, giving 0.5 in the end.
  EXPECT_EQ(dot_compensated(w, x, 4), 1.5);
  EXPECT_EQ(dot_compensated(w, x, 0), 0.0);
}

TEST(DotCompensated, InfiniteEntryGivesNaN) {
  const double w[] = {1.0, kInf};
  const double x[] = {1.0, 1.0};
  EXPECT_TRUE(std::isnan(dot_compensated(w, x, 2)));
}

TEST(CrtRand15, FreshThreadsStartFromTheSameFixedSeed) {
  std::vector<int> first, second;
  std::thread([&] { for (int i = 0; i < 5; ++i) first.push_back(crt_rand15()); }).join();
  std::thread([&] { for (int i = 0; i < 5; ++i) second.push_back(crt_rand15()); }).join();
  // The first five values of the Windows C runtime's rand with seed 1.
  EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334, 26500, 19169}));
  EXPECT_EQ(first, second);
}

TEST(CrtRand15, StaysInRange) {
  std::thread([] {
    for (int i = 0; i < 100000; ++i) {
      // A failed ASSERT returns from the lambda only, so the thread ends early and join still
      // runs.
      const int r = crt_rand15();
      ASSERT_GE(r, 0);
      ASSERT_LE(r, 32767);
    }
  }).join();
}

}  // namespace
}  // namespace tarvelo
