#include "numerics/compensated_sum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "support/doubles.h"

namespace tarvelo {
namespace {

using test_support::kInf;

double compensated(std::initializer_list<double> terms) {
  CompensatedSum sum;
  for (double p : terms) neumaier_add(sum, p);
  return sum.value();
}

TEST(NeumaierSum, RecoversWhatPlainSummationLoses) {
  EXPECT_EQ(compensated({1.0, 1e100, 1.0, -1e100}), 2.0);
  EXPECT_EQ(compensated({0.1, 0.2, 0.3}), 0.6);  // plain left-to-right gives 0.6000000000000001
  EXPECT_EQ(compensated({}), 0.0);
}

TEST(NeumaierSum, InfiniteTermsAndOverflowGiveNaN) {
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

}  // namespace
}  // namespace tarvelo
