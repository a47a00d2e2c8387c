/*
 * Exercises a layered network from its growth through forward passes, single training steps and
 * batches. Results are compared with values derived by hand or with a second network that reaches
 * the same state by another route. New layers draw their weights from a generator whose state
 * belongs to the thread, so networks that must start alike are each built in a new thread.
 * Comparisons that may meet NaN go through canonical bits, the others use ==.
 */
#include "model/network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "kernels/kernel_sets.h"
#include "model/activation.h"
#include "numerics/compensated_sum.h"
#include "numerics/weight_generator.h"
#include "support/definition.h"
#include "support/doubles.h"
#include "support/layer_passes.h"

namespace tarvelo {
namespace {

using test_support::kNaN;
using test_support::set_weight;
using test_support::weights_of;

// Turns values into bit patterns so that whole vectors can be compared even when they hold NaN,
// which == would report as unequal to itself.
std::vector<std::uint64_t> bits_of(const std::vector<double> &values) {
  std::vector<std::uint64_t> bits;
  for (double v : values) bits.push_back(test_support::canonical_bits(v));
  return bits;
}

TEST(Network, GrowsOnlyWithMatchingWidths) {
  Network net;
  EXPECT_EQ(net.input_width(), 0);
  EXPECT_EQ(net.output_width(), 0);
  ASSERT_TRUE(net.add_layer(3, 5, kRelu));
  ASSERT_TRUE(net.add_layer(5, 2, kLinear));
  // The last layer has 2 outputs, so an input width of 4 is refused. In the third call below the
  // input width does match, which leaves the negative output width as the only ground for refusal.
  EXPECT_FALSE(net.add_layer(4, 2, kLinear));
  EXPECT_FALSE(net.add_layer(-1, 2, kLinear));
  EXPECT_FALSE(net.add_layer(2, -1, kLinear));
  EXPECT_EQ(net.input_width(), 3);
  EXPECT_EQ(net.output_width(), 2);
  EXPECT_EQ(net.layer_count(), 2u);
}

TEST(Network, NegativeOrTooLargeFirstLayerLeavesNetworkEmpty) {
  // A new thread has the generator at its starting state of 1. Finding it still at 1 afterwards
  // shows that neither failed call drew a weight.
  std::thread([] {
    Network net;
    EXPECT_FALSE(net.add_layer(-3, 2, kLinear));
    // The product, 4e18 weights, still fits in 64 bits but is more than a vector of doubles can
    // hold. This case throws, while a negative width returns false.
    EXPECT_THROW(net.add_layer(2000000000, 2000000000, kLinear), std::length_error);
    EXPECT_EQ(net.layer_count(), 0u);
    EXPECT_EQ(net.input_width(), 0);
    EXPECT_EQ(generator_state(), 1u);
  }).join();
}

TEST(Network, ForwardRefusesWrongWidthsAndEmptyNetwork) {
  Network empty;
  double y = 42.0;
  // All widths match at zero here, so the refusal comes from the network having no layers.
  EXPECT_FALSE(empty.forward(nullptr, 0, &y, 0));
  Network net;
  ASSERT_TRUE(net.add_layer(2, 1, kLinear));
  const double x[] = {1.0, 2.0};
  // Refused calls must leave the output alone, hence the 42.0 that is checked after them.
  EXPECT_FALSE(net.forward(x, 1, &y, 1));
  EXPECT_FALSE(net.forward(x, 2, &y, 2));
  EXPECT_EQ(y, 42.0);
  EXPECT_TRUE(net.forward(x, 2, &y, 1));
  // Biases start at zero, so the output of a linear layer is exactly the dot product.
  EXPECT_EQ(y, test_support::reference_dot(weights_of(net.layer(0)).data(), x, 2));
}

TEST(Network, OneLinearStepMatchesTheHandDerivation) {
  // The output is w, and its gradient 2w is limited to [-5, 5]. For 0.4 the step is 0.125 * 0.8 =
  // 0.1, giving weight 0.3 and bias -0.1. The other two values reach the limits: -3 gives -6, cut
  // to -5, so the weight becomes -2.375 and the bias 0.625, and 2.75 gives 5.5, cut to 5, so the
  // weight becomes 2.125.
  for (double w : {0.4, -3.0, 2.75}) {
    Network net;
    ASSERT_TRUE(net.add_layer(1, 1, kLinear));
    set_weight(net.layer(0), 0, 0, w);
    const double x = 1.0, t = 0.0, lr = 0.125;
    double mse = -1.0;
    ASSERT_TRUE(net.train_one(&x, 1, &t, 1, lr, &mse));
    // The error belongs to the output before the step.
    EXPECT_EQ(mse, w * w);
    const double d = std::fmax(-5.0, std::fmin(5.0, 2 * w));
    EXPECT_EQ(net.layer(0).biases()[0], -lr * d);
    EXPECT_EQ(weights_of(net.layer(0))[0], w - lr * d);
  }
}

TEST(Network, SecondStepReportsTheErrorOfTheUpdatedNetwork) {
  Network net;
  ASSERT_TRUE(net.add_layer(1, 1, kLinear));
  set_weight(net.layer(0), 0, 0, 0.5);
  const double x = 1.0, t = 0.0;
  double first = 0, second = 0, y = 0;
  // The output 0.5 gives error 0.25 and gradient 1, so weight and bias move to about 0.4 and -0.1.
  // The next output is then about 0.3 and the next error about 0.09.
  ASSERT_TRUE(net.train_one(&x, 1, &t, 1, 0.1, &first));
  ASSERT_TRUE(net.forward(&x, 1, &y, 1));
  ASSERT_TRUE(net.train_one(&x, 1, &t, 1, 0.1, &second));
  EXPECT_EQ(first, 0.25);
  EXPECT_EQ(second, y * y);
  EXPECT_LT(second, first);
}

TEST(Network, TrainWithoutErrorOutputTrainsTheSame) {
  Network a, b;
  std::thread([&] {
    ASSERT_TRUE(a.add_layer(3, 4, kTanh));
    ASSERT_TRUE(a.add_layer(4, 2, kSigmoid));
  }).join();
  std::thread([&] {
    ASSERT_TRUE(b.add_layer(3, 4, kTanh));
    ASSERT_TRUE(b.add_layer(4, 2, kSigmoid));
  }).join();
  const double x[] = {0.1, -0.7, 0.3}, t[] = {0.9, 0.2};
  double mse = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.train_one(x, 3, t, 2, 0.3, &mse));
    // A null error pointer drops only the report; the weights must follow the same path bit for
    // bit.
    ASSERT_TRUE(b.train_one(x, 3, t, 2, 0.3, nullptr));
  }
  for (std::size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(weights_of(a.layer(l)), weights_of(b.layer(l)));
    EXPECT_EQ(a.layer(l).biases(), b.layer(l).biases());
  }
}

TEST(Network, ZeroWidthOutputReportsNaNAndChangesNothing) {
  Network net;
  ASSERT_TRUE(net.add_layer(2, 3, kTanh));
  ASSERT_TRUE(net.add_layer(3, 0, kLinear));
  const std::vector<double> before = weights_of(net.layer(0));
  const double x[] = {0.5, -0.5};
  double mse = 0.0;
  // The null target goes with a target width of 0, so the call is accepted. A mean over no outputs
  // is NaN, and with no output error to pass back the hidden layer keeps its weights and zero
  // biases.
  ASSERT_TRUE(net.train_one(x, 2, nullptr, 0, 0.1, &mse));
  EXPECT_TRUE(std::isnan(mse));
  EXPECT_EQ(weights_of(net.layer(0)), before);
  EXPECT_EQ(net.layer(0).biases(), std::vector<double>(3, 0.0));
}

TEST(Network, TrainRefusesWrongWidthsWithoutChanges) {
  Network net;
  ASSERT_TRUE(net.add_layer(1, 1, kLinear));
  const std::vector<double> before = weights_of(net.layer(0));
  const double x[] = {1.0, 1.0}, t[] = {0.0, 0.0};
  double mse = 7.0;
  // First the input width is wrong, then the target width. Either one must be caught before the
  // error or a weight is written.
  EXPECT_FALSE(net.train_one(x, 2, t, 1, 0.1, &mse));
  EXPECT_FALSE(net.train_one(x, 1, t, 2, 0.1, &mse));
  EXPECT_EQ(mse, 7.0);
  EXPECT_EQ(weights_of(net.layer(0)), before);
}

// The batches are train_one and forward row after row, with the mean of
// the rows' finite errors summed with compensation.
TEST(Network, BatchesAreTheirRowsInOrder) {
  Network batched, one_by_one;
  std::thread([&] {  // a fresh generator for each, so both start alike
    ASSERT_TRUE(batched.add_layer(2, 3, kTanh));
    ASSERT_TRUE(batched.add_layer(3, 1, kLinear));
  })
      .join();
  std::thread([&] {
    ASSERT_TRUE(one_by_one.add_layer(2, 3, kTanh));
    ASSERT_TRUE(one_by_one.add_layer(3, 1, kLinear));
  }).join();
  // The last row's target is NaN: its error is left out of the mean (and
  // its step makes every weight NaN, so it comes last).
  const double X[] = {0.5, -1.0, 2.0, 0.25, -0.75, 1.5, 1e-3, 3.0, 1.0, 1.0};
  const double T[] = {1.0, -0.5, 0.375, 0.125, kNaN};
  double Y[4], y;
  // Both networks carry on from the first round into the second, so the five-row batch starts from
  // weights already trained on four rows.
  for (const std::int64_t rows : {4, 5}) {
    double mean = -1.0;
    ASSERT_TRUE(batched.train_batch(X, rows, 2, T, 1, 0.05, &mean));
    CompensatedSum sum;
    for (std::int64_t i = 0; i < rows; ++i) {
      double m = 0.0;
      ASSERT_TRUE(one_by_one.train_one(X + 2 * i, 2, T + i, 1, 0.05, &m));
      // Only the first four rows have finite errors, so the divisor below is 4 in both rounds.
      if (i < 4) neumaier_add(sum, m);
    }
    EXPECT_EQ(mean, sum.value() / 4) << rows << " rows";
    for (std::size_t l = 0; l < 2; ++l) {
      EXPECT_EQ(bits_of(weights_of(batched.layer(l))), bits_of(weights_of(one_by_one.layer(l)))) << rows << " rows";
      EXPECT_EQ(bits_of(batched.layer(l).biases()), bits_of(one_by_one.layer(l).biases())) << rows << " rows";
    }
    // After the second round all outputs are NaN, which is why these are compared by canonical
    // bits too.
    ASSERT_TRUE(batched.forward_batch(X, 4, 2, Y, 1));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(one_by_one.forward(X + 2 * i, 2, &y, 1));
      EXPECT_EQ(test_support::canonical_bits(Y[i]), test_support::canonical_bits(y)) << "row " << i;
    }
  }
}

// Y may be X when outputs are no wider than inputs: over several groups
// and a partial one, in place gives what separate arrays give.
TEST(Network, ForwardBatchInPlaceGivesTheSameOutputs) {
  Network net;
  ASSERT_TRUE(net.add_layer(5, 7, kTanh));
  ASSERT_TRUE(net.add_layer(7, 5, kSigmoid));  // as wide as the input
  Network narrow;
  ASSERT_TRUE(narrow.add_layer(5, 3, kRelu));
  ASSERT_TRUE(narrow.add_layer(3, 2, kLinear));
  const std::int64_t count = 3 * static_cast<std::int64_t>(kernels().group_samples) + 7;
  test_support::RandomDoubles values(3);
  std::vector<double> X = values.many(static_cast<std::size_t>(count) * 5, 0.0);
  for (double &v : X) v = std::fmod(v, 3.0);
  // The first network writes rows as wide as it reads. The second reads sample s at 5s and writes
  // it at 2s, so its outputs land on inputs of earlier samples.
  for (Network *network : {&net, &narrow}) {
    const std::int32_t n_out = static_cast<std::int32_t>(network->output_width());
    std::vector<double> separate(static_cast<std::size_t>(count) * n_out), in_place = X;
    ASSERT_TRUE(network->forward_batch(X.data(), count, 5, separate.data(), n_out));
    ASSERT_TRUE(network->forward_batch(in_place.data(), count, 5, in_place.data(), n_out));
    // The array still has five entries per sample; the outputs fill only its first count * n_out,
    // so the rest is cut off before comparing.
    in_place.resize(separate.size());
    EXPECT_EQ(bits_of(in_place), bits_of(separate)) << n_out << " outputs";
  }
}

TEST(Network, BatchesRefuseWrongWidthsAndReportZeroWithoutFiniteErrors) {
  Network net;
  // The sevens show whether a refused call wrote anything.
  double Y[2] = {7.0, 7.0}, mean = 7.0;
  const double X[] = {1.0, 2.0}, T[] = {kNaN, kNaN};
  EXPECT_FALSE(net.forward_batch(X, 1, 2, Y, 1));
  EXPECT_FALSE(net.train_batch(X, 1, 2, T, 1, 0.1, &mean));
  ASSERT_TRUE(net.add_layer(1, 1, kLinear));
  const std::vector<double> before = weights_of(net.layer(0));
  EXPECT_FALSE(net.forward_batch(X, 2, 2, Y, 1));
  EXPECT_FALSE(net.train_batch(X, 2, 1, T, 2, 0.1, &mean));
  EXPECT_EQ(Y[0], 7.0);
  EXPECT_EQ(mean, 7.0);
  EXPECT_EQ(weights_of(net.layer(0)), before);
  // Both targets are NaN, so no error is finite. The batch is still accepted and its mean is
  // reported as 0, not as 0 / 0.
  ASSERT_TRUE(net.train_batch(X, 2, 1, T, 1, 0.1, &mean));
  EXPECT_EQ(mean, 0.0);
  ASSERT_TRUE(net.train_batch(X, 2, 1, T, 1, 0.1, nullptr));
}

}  // namespace
}  // namespace tarvelo
