/*
 * Pins down the exact doubles that a DenseLayer produces: its starting weights, its outputs, and
 * its weights, biases and input gradient after a training step. Starting weights come from a
 * generator that belongs to the thread, so tests that predict them run on a fresh thread, where
 * the state is 1. The others overwrite the weights or check results that do not depend on them. A
 * backward pass is given no input, so a forward pass on the same layer has to come first.
 */
#include "model/dense_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "kernels/kernel_sets.h"
#include "model/activation.h"
#include "numerics/weight_generator.h"
#include "support/doubles.h"
#include "support/layer_passes.h"

namespace tarvelo {
namespace {

using test_support::backward;
using test_support::forward;
using test_support::kInf;
using test_support::kNaN;
using test_support::set_weight;
using test_support::weights_of;

// Runs f on a thread of its own, whose generator is fresh.
template <typename F>
void on_fresh_thread(F f) {
  // Joining here keeps locals that f captured by reference alive until it ends.
  std::thread(f).join();
}

// The first two draws from state 1 are 41 and 18467, and 41 / 32767 * 2 - 1 is about -0.9975. The
// second layer gets the second draw, so a 1x1 layer must use exactly one and its bias none.
TEST(DenseLayer, FirstWeightOfAFreshThread) {
  on_fresh_thread([] {
    DenseLayer first(1, 1, kLinear);
    EXPECT_EQ(weights_of(first)[0], -0.9974974822229682);
    EXPECT_EQ(weights_of(first)[0], ((41 / 32767.0) * 2 - 1) * 1.0);
    DenseLayer second(1, 1, kLinear);
    EXPECT_EQ(weights_of(second)[0], ((18467 / 32767.0) * 2 - 1) * 1.0);
  });
}

TEST(DenseLayer, InitialScaleFollowsFanInAndGain) {
  struct Case {
    std::uint64_t in;
    std::int32_t act;
    double scale;
  };
  // The scale is sqrt(gain / in), with gain 2 for Relu and 1 for the others here: sqrt(2 / 8) =
  // 0.5, sqrt(1 / 16) = 0.25.
  const Case cases[] = {
      {8, kRelu, 0.5}, {0, kRelu, std::sqrt(2.0)}, {1, kRelu, std::sqrt(2.0)}, {4, kTanh, 0.5}, {16, kSigmoid, 0.25}};
  for (const Case &c : cases) {
    on_fresh_thread([&] {
      DenseLayer layer(c.in, 3, c.act);
      ASSERT_EQ(weights_of(layer).size(), c.in * 3);
      // With no inputs there is no weight to index, so only the size is checked.
      if (c.in == 0) return;
      EXPECT_EQ(weights_of(layer)[0], ((41 / 32767.0) * 2 - 1) * c.scale) << "in " << c.in;
      for (double w : weights_of(layer)) EXPECT_LE(std::fabs(w), c.scale);
    });
  }
}

TEST(DenseLayer, EmptyWeightMatrixDrawsNothing) {
  on_fresh_thread([] {
    DenseLayer layer(0, 4, kSigmoid);
    EXPECT_EQ(generator_state(), 1u);
    const std::vector<double> a = forward(layer, {});
    EXPECT_EQ(a, std::vector<double>(4, 0.5));
    // The gradient has one entry per input, hence none here. Each bias still moves by 0.1 * 0.25,
    // the sigmoid's slope at 0.5.
    EXPECT_TRUE(backward(layer, {1, 1, 1, 1}, 0.1).empty());
    EXPECT_NE(layer.biases()[0], 0.0);  // the biases still learn
  });
}

TEST(DenseLayer, ZeroOutputsChangeNothing) {
  DenseLayer layer(3, 0, kTanh);
  EXPECT_TRUE(forward(layer, {1, 2, 3}).empty());
  EXPECT_EQ(backward(layer, {}, 0.5), std::vector<double>(3, 0.0));
}

TEST(DenseLayer, TooLargeLayerThrowsBeforeDrawing) {
  on_fresh_thread([] {
    EXPECT_THROW(DenseLayer(2000000000ull, 2000000000ull, kLinear), std::length_error);
    // 2^40 * 2^40 is 2^80, which wraps to 0 in 64 bits, so an unchecked product would look like an
    // empty matrix.
    EXPECT_THROW(DenseLayer(1ull << 40, 1ull << 40, kLinear), std::length_error);
    EXPECT_EQ(generator_state(), 1u);
  });
}

TEST(DenseLayer, ComputesEachActivationFromTheCompensatedSum) {
  struct Case {
    std::int32_t act;
    double z;
    double expected;
  };
  const Case cases[] = {
      {kSigmoid, 0.0, 0.5},
      {kSigmoid, -800.0, 0.0},
      {kSigmoid, 800.0, 1.0},
      {kRelu, -2.0, 0.0},
      {kRelu, 2.5, 2.5},
      {kTanh, 0.5, std::tanh(0.5)},
      {kLinear, -3.25, -3.25},
      {kBipolarSigmoid, 0.0, 0.0},
      {kBipolarSigmoid, 800.0, 1.0},
      {kBipolarSigmoid, -800.0, -1.0},
      {17, 1.5, 1.5},
  };
  for (const Case &c : cases) {
    // The bias starts at 0, so with a weight of 1 the pre-activation is the input itself. Code 17
    // is no known activation and must act as linear.
    DenseLayer layer(1, 1, c.act);
    set_weight(layer, 0, 0, 1.0);
    const double a = forward(layer, {c.z})[0];
    EXPECT_EQ(a, c.expected) << "act " << c.act << " z " << c.z;
  }
  // An infinite z cannot come out of the compensated sum, but the functions
  // still map it to their limits.
  EXPECT_EQ(activate(kSigmoid, kInf), 1.0);
  EXPECT_EQ(activate(kSigmoid, -kInf), 0.0);
  EXPECT_EQ(activate(kTanh, -kInf), -1.0);
  EXPECT_EQ(activate(kBipolarSigmoid, -kInf), -1.0);
  EXPECT_EQ(activate(kRelu, kNaN), 0.0);
  EXPECT_EQ(activate(kSigmoid, -1.0), std::exp(-1.0) / (std::exp(-1.0) + 1.0));
  EXPECT_EQ(activate(kBipolarSigmoid, 1.0), 2 * (1.0 / (std::exp(-1.0) + 1.0)) - 1);
}

TEST(DenseLayer, InfiniteInputMakesZNaN) {
  DenseLayer relu(2, 1, kRelu);
  EXPECT_EQ(forward(relu, {kInf, 1.0})[0], 0.0);  // NaN z, Relu gives 0
  DenseLayer linear(2, 1, kLinear);
  EXPECT_TRUE(std::isnan(forward(linear, {kInf, 1.0})[0]));
}

// The update must be fused: 0.1 as a double is slightly above 0.1, so w0 ends near -2.8e-17, where
// a separately rounded product would give exactly 0. Using the old weights would make the input
// gradient 2.5 and -1.25 instead of about 0 and -6.25.
TEST(DenseLayer, BackwardClipsDeltaAndUsesUpdatedWeightsForInputGradient) {
  DenseLayer layer(2, 1, kLinear);
  set_weight(layer, 0, 0, 0.5);
  set_weight(layer, 0, 1, -0.25);
  forward(layer, {1.0, 2.0});
  const double lr = 0.1;
  const std::vector<double> gin = backward(layer, {7.3}, lr);  // delta 7.3 clipped to 5
  EXPECT_EQ(layer.biases()[0], 0.0 - lr * 5.0);
  const double w0 = fused_multiply_add(-lr, 5.0 * 1.0, 0.5), w1 = fused_multiply_add(-lr, 5.0 * 2.0, -0.25);
  EXPECT_EQ(weights_of(layer)[0], w0);
  EXPECT_EQ(weights_of(layer)[1], w1);
  ASSERT_EQ(gin.size(), 2u);
  EXPECT_EQ(gin[0], w0 * 5.0);
  EXPECT_EQ(gin[1], w1 * 5.0);
}

TEST(DenseLayer, BackwardDerivatives) {
  struct Case {
    std::int32_t act;
    double z;
  };
  const Case cases[] = {{kSigmoid, 0.3}, {kRelu, 0.3},           {kRelu, -0.3}, {kTanh, 0.3},
                        {kLinear, 0.3},  {kBipolarSigmoid, 0.3}, {-4, 0.3}};
  for (const Case &c : cases) {
    DenseLayer layer(1, 1, c.act);
    set_weight(layer, 0, 0, 1.0);
    const double a = forward(layer, {c.z})[0];
    // With a zero bias, gradient 1 and rate 1, the new bias is minus the derivative, which is too
    // small here to be clipped.
    backward(layer, {1.0}, 1.0);
    EXPECT_EQ(layer.biases()[0], -activation_derivative(c.act, c.z, a)) << "act " << c.act;
  }
  // These outputs do not match z = 0 on purpose: the slope must come from a, as in (1 - 0.5 * 0.5)
  // / 2 = 0.375 for the bipolar sigmoid.
  EXPECT_EQ(activation_derivative(kSigmoid, 0.0, 0.25), 0.75 * 0.25);
  EXPECT_EQ(activation_derivative(kTanh, 0.0, 0.5), 0.75);
  EXPECT_EQ(activation_derivative(kBipolarSigmoid, 0.0, 0.5), 0.375);
  EXPECT_EQ(activation_derivative(kRelu, kNaN, 0.0), 0.0);
}

TEST(DenseLayer, ClippingMapsInfinitiesAndKeepsNaN) {
  struct Case {
    double gradient;
    double expected_bias;
  };
  // At rate 1 the bias becomes minus the clipped gradient, so -7.3 gives 5 while 4 passes
  // unchanged. The random weight does not matter, as the linear slope ignores it.
  const Case cases[] = {{kInf, -5.0}, {-kInf, 5.0}, {-7.3, 5.0}, {4.0, -4.0}};
  for (const Case &c : cases) {
    DenseLayer layer(1, 1, kLinear);
    forward(layer, {1.0});
    backward(layer, {c.gradient}, 1.0);
    EXPECT_EQ(layer.biases()[0], c.expected_bias) << c.gradient;
  }
  DenseLayer layer(1, 1, kLinear);
  forward(layer, {1.0});
  backward(layer, {kNaN}, 1.0);
  EXPECT_TRUE(std::isnan(layer.biases()[0]));
  EXPECT_TRUE(std::isnan(weights_of(layer)[0]));
}

}  // namespace
}  // namespace tarvelo
