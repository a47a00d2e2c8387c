// Every row of the activation table (contract/activations.csv) through the
// engine, by code: a row added with its kernels is tested here as it is,
// with no case to add.
#include "model/activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kernels/kernel_sets.h"
#include "model/dense_layer.h"
#include "model/network.h"
#include "support/doubles.h"
#include "support/layer_passes.h"
#include "tarvelo.h"

namespace tarvelo {
namespace {

using test_support::kInf;
using test_support::kNaN;
using test_support::RandomDoubles;
// Every NaN alike: x86 passes on the first operand's NaN.
std::uint64_t bits(double d) { return test_support::canonical_bits(d); }

static_assert(NN_ACT_COUNT == kActivationCount, "tarvelo.h and the engine count the codes alike");
static_assert(NN_ACT_LINEAR == kLinear, "unknown codes are Linear in both");

std::string name_of(std::int32_t code) { return kActivationFacts[code].name; }

// Finite pre-activations over the whole range, and where the functions
// saturate, underflow or overflow their exponentials.
std::vector<double> finite_sweep() {
  std::vector<double> z = RandomDoubles(31).many(3000, 0.0);
  for (double edge :
       {0.0, -0.0, 4.9e-324, 1e-300, 0x1p-27, 0.5, 1.0, 19.0, 19.5, 40.0, 708.3, 709.8, 745.1, 745.2, 800.0, 1.7e308}) {
    z.push_back(edge);
    z.push_back(-edge);
  }
  return z;
}

// A layer of one input whose weights are the pre-activations (biases 0, the
// input 1), so its outputs are the activations of the sweep, through the
// layer's own loop and the kernel set's vector forms.
TEST(ActivationTable, LayerOutputsAreActivatesBitsWithEveryKernelSet) {
  const std::vector<double> z = finite_sweep();
  const std::string loaded = kernels().name;
  for (const KernelSet *set : runnable_kernel_sets()) {
    ASSERT_TRUE(use_kernel_set(set->name));
    for (std::int32_t code = 0; code < kActivationCount; ++code) {
      DenseLayer layer(1, z.size(), code);
      layer.write_weights(z.data());
      const double one = 1.0;
      const double *a = layer.forward_pass(&one);
      for (std::size_t i = 0; i < z.size(); ++i)
        ASSERT_EQ(bits(a[i]), bits(activate(code, z[i] + 0.0)))
            << name_of(code) << " of " << z[i] << " with " << set->name;
    }
  }
  ASSERT_TRUE(use_kernel_set(loaded.c_str()));
}

// The batch forward stores the group feature-major and activates whole rows;
// sample by sample it gives forward's bits, for every code.
TEST(ActivationTable, BatchForwardGivesForwardsBitsForEveryCode) {
  RandomDoubles values(32);
  const std::size_t count = 2 * kernels().group_samples + 3;
  for (std::int32_t code = 0; code < kActivationCount; ++code) {
    Network net;
    ASSERT_TRUE(net.add_layer(3, 11, code));
    std::vector<double> X = values.many(count * 3, 0.02), Y(count * 11), y(11);
    for (double &x : X) x = std::fmod(x, 800.0);
    ASSERT_TRUE(net.forward_batch(X.data(), static_cast<std::int64_t>(count), 3, Y.data(), 11));
    for (std::size_t s = 0; s < count; ++s) {
      ASSERT_TRUE(net.forward(X.data() + s * 3, 3, y.data(), 11));
      for (std::size_t i = 0; i < 11; ++i)
        ASSERT_EQ(bits(Y[s * 11 + i]), bits(y[i])) << name_of(code) << ", sample " << s << ", output " << i;
    }
  }
}

// The backward pass multiplies by the slope of the activation: the kernel's
// derivative agrees with a central difference of its value, and a layer's
// bias moves by exactly that derivative.
TEST(ActivationTable, DerivativeIsTheSlopeOfTheActivation) {
  const double h = 0x1p-20;
  for (std::int32_t code = 0; code < kActivationCount; ++code) {
    for (double z : {-3.0, -0.75, -0.0625, 0.0625, 0.75, 3.0}) {
      const double a = activate(code, z);
      const double slope = (activate(code, z + h) - activate(code, z - h)) / (2 * h);
      const double derivative = activation_derivative(code, z, a);
      EXPECT_NEAR(derivative, slope, 1e-9) << name_of(code) << " at " << z;

      DenseLayer layer(1, 1, code);
      test_support::set_weight(layer, 0, 0, 1.0);
      ASSERT_EQ(bits(test_support::forward(layer, {z})[0]), bits(a)) << name_of(code) << " at " << z;
      test_support::backward(layer, {1.0}, 1.0);
      EXPECT_EQ(layer.biases()[0], -derivative) << name_of(code) << " at " << z;
    }
  }
}

// The outputs fill the table's range and no more: its bounds are reached
// (at the infinities at the latest) and never passed.
TEST(ActivationTable, OutputsSpanTheTablesRange) {
  std::vector<double> z = finite_sweep();
  z.push_back(kInf);
  z.push_back(-kInf);
  for (std::int32_t code = 0; code < kActivationCount; ++code) {
    double lowest = kInf, highest = -kInf;
    for (double v : z) {
      const double a = activate(code, v);
      ASSERT_FALSE(std::isnan(a)) << name_of(code) << " of " << v;
      lowest = std::min(lowest, a);
      highest = std::max(highest, a);
    }
    EXPECT_EQ(lowest, kActivationFacts[code].lowest) << name_of(code);
    EXPECT_EQ(highest, kActivationFacts[code].highest) << name_of(code);
    // NaN goes through unchanged but for Relu, which gives 0 for it.
    EXPECT_EQ(std::isnan(activate(code, kNaN)), code != kRelu) << name_of(code);
  }
}

// Initial weights: s = sqrt(gain / max(in, 1)) with the table's gain, and
// Linear's for a code outside the table, as the header's NN_ACT_GAIN says.
TEST(ActivationTable, InitialWeightsTakeTheTablesGain) {
  const std::int32_t outside[] = {-1, kActivationCount, 17, std::numeric_limits<std::int32_t>::min()};
  std::vector<std::int32_t> codes(outside, outside + 4);
  for (std::int32_t code = 0; code < kActivationCount; ++code) codes.push_back(code);
  for (std::int32_t code : codes) {
    const double gain = kActivationFacts[normalized_activation(code)].gain;
    EXPECT_EQ(NN_ACT_GAIN(code), gain) << "code " << code;
    for (std::uint64_t in : {1u, 8u}) {
      std::thread([&] {  // a fresh generator: its first value is 41
        DenseLayer layer(in, 2, code);
        EXPECT_EQ(test_support::weights_of(layer)[0],
                  ((41 / 32767.0) * 2 - 1) * std::sqrt(gain / static_cast<double>(in)))
            << "code " << code << ", " << in << " inputs";
      })
          .join();
    }
  }
}

TEST(ActivationTable, CodesOutsideTheTableAreLinear) {
  for (std::int32_t code = 0; code < kActivationCount; ++code) EXPECT_EQ(normalized_activation(code), code);
  for (std::int32_t code : {-1, kActivationCount, kActivationCount + 1, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(normalized_activation(code), kLinear) << code;
    EXPECT_EQ(activate(code, -2.5), -2.5) << code;
    EXPECT_EQ(activation_derivative(code, -2.5, -2.5), 1.0) << code;
  }
}

}  // namespace
}  // namespace tarvelo
