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
  EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334, 26500, 19169}));
  EXPECT_EQ(first, second);
}

TEST(CrtRand15, StaysInRange) {
  std::thread([] {
    for (int i = 0; i < 100000; ++i) {
      const int r = crt_rand15();
      ASSERT_GE(r, 0);
      ASSERT_LE(r, 32767);
    }
  }).join();
}

}  // namespace
}  // namespace tarvelo

namespace tarvelo {
namespace {

// The kernel set picked at load (FMA3 where the CPU has it) and the
// software set must agree bit for bit on every loop.
TEST(EngineKernels, SoftwareSetGivesTheSameBitsAsTheLoadedSet) {
  const EngineKernels &loaded = engine_kernels(), &software = software_kernels();
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::uniform_int_distribution<int> exponent(-60, 60);
  const double specials[] = {0.0, -0.0, 1e-310, -1e308, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  auto bits = [](double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return std::isnan(d) ? 0x7FF8000000000000ull : u;
  };
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = 1 + round % 37;
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = std::ldexp(value(engine), exponent(engine));
      b[i] = round % 50 == 0 && i == n / 2 ? specials[round / 50 % 6] : std::ldexp(value(engine), exponent(engine));
    }
    EXPECT_EQ(bits(loaded.dot(a.data(), b.data(), n)), bits(software.dot(a.data(), b.data(), n)));
    EXPECT_EQ(bits(loaded.mean_squared_difference(a.data(), b.data(), n)),
              bits(software.mean_squared_difference(a.data(), b.data(), n)));
    std::vector<double> row1 = a, row2 = a;
    const double delta = value(engine), lr = std::ldexp(value(engine), -5);
    loaded.sgd_row_update(row1.data(), b.data(), n, delta, lr);
    software.sgd_row_update(row2.data(), b.data(), n, delta, lr);
    std::vector<CompensatedSum> g1(n), g2(n);
    loaded.accumulate_input_gradient(g1.data(), row1.data(), n, delta);
    software.accumulate_input_gradient(g2.data(), row2.data(), n, delta);
    for (std::size_t j = 0; j < n; ++j) {
      ASSERT_EQ(bits(row1[j]), bits(row2[j]));
      ASSERT_EQ(bits(g1[j].value()), bits(g2[j].value()));
    }
  }
}

}  // namespace
}  // namespace tarvelo
