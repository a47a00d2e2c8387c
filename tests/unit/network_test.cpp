#include "engine/network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/activation.h"
#include "engine/kernels.h"

namespace tarvelo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Network, GrowsOnlyWithMatchingWidths) {
  Network net;
  EXPECT_EQ(net.input_width(), 0);
  EXPECT_EQ(net.output_width(), 0);
  ASSERT_TRUE(net.add_layer(3, 5, kRelu));
  ASSERT_TRUE(net.add_layer(5, 2, kLinear));
  EXPECT_FALSE(net.add_layer(4, 2, kLinear));
  EXPECT_FALSE(net.add_layer(-1, 2, kLinear));
  EXPECT_FALSE(net.add_layer(2, -1, kLinear));
  EXPECT_EQ(net.input_width(), 3);
  EXPECT_EQ(net.output_width(), 2);
  EXPECT_EQ(net.layer_count(), 2u);
}

TEST(Network, NegativeOrTooLargeFirstLayerLeavesNetworkEmpty) {
  std::thread([] {
    Network net;
    EXPECT_FALSE(net.add_layer(-3, 2, kLinear));
    EXPECT_THROW(net.add_layer(2000000000, 2000000000, kLinear), std::length_error);
    EXPECT_EQ(net.layer_count(), 0u);
    EXPECT_EQ(net.input_width(), 0);
    EXPECT_EQ(generator_state(), 1u);
  }).join();
}

TEST(Network, ForwardRefusesWrongWidthsAndEmptyNetwork) {
  Network empty;
  double y = 42.0;
  EXPECT_FALSE(empty.forward(nullptr, 0, &y, 0));
  Network net;
  ASSERT_TRUE(net.add_layer(2, 1, kLinear));
  const double x[] = {1.0, 2.0};
  EXPECT_FALSE(net.forward(x, 1, &y, 1));
  EXPECT_FALSE(net.forward(x, 2, &y, 2));
  EXPECT_EQ(y, 42.0);
  EXPECT_TRUE(net.forward(x, 2, &y, 1));
  EXPECT_EQ(y, dot_compensated(net.layer(0).weights().data(), x, 2));
}

TEST(Network, OneLinearStepMatchesTheHandDerivation) {
  for (double w : {0.4, -3.0, 2.75}) {
    Network net;
    ASSERT_TRUE(net.add_layer(1, 1, kLinear));
    net.layer(0).set_weight(0, 0, w);
    const double x = 1.0, t = 0.0, lr = 0.125;
    double mse = -1.0;
    ASSERT_TRUE(net.train_one(&x, 1, &t, 1, lr, &mse));
    EXPECT_EQ(mse, w * w);
    const double d = std::fmax(-5.0, std::fmin(5.0, 2 * w));
    EXPECT_EQ(net.layer(0).biases()[0], -lr * d);
    EXPECT_EQ(net.layer(0).weights()[0], w - lr * d);
  }
}

TEST(Network, SecondStepReportsTheErrorOfTheUpdatedNetwork) {
  Network net;
  ASSERT_TRUE(net.add_layer(1, 1, kLinear));
  net.layer(0).set_weight(0, 0, 0.5);
  const double x = 1.0, t = 0.0;
  double first = 0, second = 0, y = 0;
  ASSERT_TRUE(net.train_one(&x, 1, &t, 1, 0.1, &first));
  ASSERT_TRUE(net.forward(&x, 1, &y, 1));
  ASSERT_TRUE(net.train_one(&x, 1, &t, 1, 0.1, &second));
  EXPECT_EQ(first, 0.25);
  EXPECT_EQ(second, y * y);
  EXPECT_LT(second, first);
}

TEST(Network, TrainWithoutErrorOutputTrainsTheSame) {
  Network a, b;
  std::thread([&] { ASSERT_TRUE(a.add_layer(3, 4, kTanh)); ASSERT_TRUE(a.add_layer(4, 2, kSigmoid)); }).join();
  std::thread([&] { ASSERT_TRUE(b.add_layer(3, 4, kTanh)); ASSERT_TRUE(b.add_layer(4, 2, kSigmoid)); }).join();
  const double x[] = {0.1, -0.7, 0.3}, t[] = {0.9, 0.2};
  double mse = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.train_one(x, 3, t, 2, 0.3, &mse));
    ASSERT_TRUE(b.train_one(x, 3, t, 2, 0.3, nullptr));
  }
  for (std::size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(a.layer(l).weights(), b.layer(l).weights());
    EXPECT_EQ(a.layer(l).biases(), b.layer(l).biases());
  }
}

TEST(Network, ZeroWidthOutputReportsNaNAndChangesNothing) {
  Network net;
  ASSERT_TRUE(net.add_layer(2, 3, kTanh));
  ASSERT_TRUE(net.add_layer(3, 0, kLinear));
  const std::vector<double> before = net.layer(0).weights();
  const double x[] = {0.5, -0.5};
  double mse = 0.0;
  ASSERT_TRUE(net.train_one(x, 2, nullptr, 0, 0.1, &mse));
  EXPECT_TRUE(std::isnan(mse));
  EXPECT_EQ(net.layer(0).weights(), before);
  EXPECT_EQ(net.layer(0).biases(), std::vector<double>(3, 0.0));
}

TEST(Network, TrainRefusesWrongWidthsWithoutChanges) {
  Network net;
  ASSERT_TRUE(net.add_layer(1, 1, kLinear));
  const std::vector<double> before = net.layer(0).weights();
  const double x[] = {1.0, 1.0}, t[] = {0.0, 0.0};
  double mse = 7.0;
  EXPECT_FALSE(net.train_one(x, 2, t, 1, 0.1, &mse));
  EXPECT_FALSE(net.train_one(x, 1, t, 2, 0.1, &mse));
  EXPECT_EQ(mse, 7.0);
  EXPECT_EQ(net.layer(0).weights(), before);
}

TEST(MseCompensated, MeanOfSquaredDifferences) {
  EXPECT_EQ(mse_compensated({1.0, 2.0}, {0.0, 0.0}), 2.5);
  EXPECT_TRUE(std::isnan(mse_compensated({}, {})));
  EXPECT_TRUE(std::isnan(mse_compensated({1e200}, {-1e200})));  // the square overflows
  EXPECT_TRUE(std::isnan(mse_compensated({1.0}, {kNaN})));
  try {
    mse_compensated({1.0}, {});
    FAIL() << "no error raised";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "MSE size mismatch");
  }
}

}  // namespace
}  // namespace tarvelo
