// The sixteen exports, called through the loaded library.
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "library_fixture.h"
#include "support/doubles.h"

namespace {

using test_support::kInf;
using test_support::kNaN;

// Calls the library through the function table nn of the LoadedLibrary fixture and compares
// results exactly, not within a tolerance. Tests that depend on initial weights do their work
// inside on_fresh_thread, so that each run starts from the same generator state. Several tests
// fill output variables with marker values first, so that a refused call can be shown to have
// written nothing. The helper weights() reads one layer back for comparison; its n_w and n_b must
// be the layer's exact counts, since GetWeights refuses other lengths.
class Exports : public LoadedLibrary {
 protected:
  std::vector<double> weights(int h, int layer, int n_w, int n_b, std::vector<double> *biases = nullptr) {
    std::vector<double> w(n_w), b(n_b);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns one. After a refusal the caller still gets a vector, of zeros.
    EXPECT_TRUE(nn.GetWeights(h, layer, w.data(), n_w, b.data(), n_b));
    if (biases) *biases = b;
    return w;
  }
};

TEST_F(Exports, HandlesStartAtOneAndAreNeverReused) {
  // Expecting exactly 1 requires a library in which no network has been created before this test.
  EXPECT_EQ(nn.Create(), 1);
  nn.Free(1);
  EXPECT_EQ(nn.Create(), 2);
  EXPECT_EQ(nn.Create(), 3);
  // The freed handle is checked while 2 and 3 are alive, so it must not reach either of them.
  EXPECT_EQ(nn.InputSize(1), 0);
  EXPECT_FALSE(nn.AddDense(1, 1, 1, 3));
}

TEST_F(Exports, FirstWeightOfAFreshThread) {
  on_fresh_thread([&] {
    const int h = nn.Create();
    ASSERT_TRUE(nn.AddDense(h, 1, 1, 3));
    ASSERT_TRUE(nn.AddDense(h, 1, 1, 3));
    double w = 0, b = 1;
    ASSERT_TRUE(nn.GetWeights(h, 0, &w, 1, &b, 1));
    // This is (41 / 32767.0) * 2 - 1. 41 and 18467 are the first two values of the classic Windows
    // C runtime's rand() at its default seed, so the zero bias set between the two weights uses up
    // no draw.
    EXPECT_EQ(w, -0.9974974822229682);
    EXPECT_EQ(b, 0.0);
    ASSERT_TRUE(nn.GetWeights(h, 1, &w, 1, &b, 1));
    EXPECT_EQ(w, (18467 / 32767.0) * 2 - 1);
  });
}

TEST_F(Exports, WidthsAndActivationCodes) {
  const int h = nn.Create();
  EXPECT_TRUE(nn.AddDense(h, 4, 8, 1));
  // An input width of 5 does not fit the 8 outputs before it. The widths read next are still 4 and
  // 8, so the refusal changed nothing.
  EXPECT_FALSE(nn.AddDense(h, 5, 2, 0));
  EXPECT_EQ(nn.InputSize(h), 4);
  EXPECT_EQ(nn.OutputSize(h), 8);
  // Codes outside 0..4 behave as Linear: output equals the weighted sum.
  for (int act : {7, -1, 3, INT_MIN, INT_MAX}) {
    const int g = nn.Create();
    ASSERT_TRUE(nn.AddDense(g, 1, 1, act));
    // The sum is -2.5 * 1 + 0.25 = -2.25. Being negative and below -1, it would be changed by a
    // rectifier or by a function that squashes into -1..1.
    double w = -2.5, b = 0.25, y = 0, x = 1.0;
    ASSERT_TRUE(nn.SetWeights(g, 0, &w, 1, &b, 1));
    ASSERT_TRUE(nn.Forward(g, &x, 1, &y, 1));
    EXPECT_EQ(y, -2.25) << act;
  }
  // Code 4 is BipolarSigmoid: 0 maps to 0, large values to 1.
  const int g = nn.Create();
  ASSERT_TRUE(nn.AddDense(g, 1, 1, 4));
  // exp(800) is beyond the range of a double, so the result must settle at exactly 1 instead of
  // becoming NaN.
  double w = 1.0, b = 0.0, x = 800.0, y = 0;
  ASSERT_TRUE(nn.SetWeights(g, 0, &w, 1, &b, 1));
  ASSERT_TRUE(nn.Forward(g, &x, 1, &y, 1));
  EXPECT_EQ(y, 1.0);
}

// Every refused AddDense leaves the generator where it was: the next
// accepted layer gets the same weights as if the refusals had not happened.
TEST_F(Exports, RefusedLayersDrawNothing) {
  // Layer 1 is compared, with 4 * 2 = 8 weights and 2 biases. Its weights are drawn after those of
  // layer 0, so one extra draw by a refused call, before either layer, would shift them.
  std::vector<double> reference, after_refusals;
  on_fresh_thread([&] {
    const int h = nn.Create();
    ASSERT_TRUE(nn.AddDense(h, 3, 4, 1));
    ASSERT_TRUE(nn.AddDense(h, 4, 2, 3));
    reference = weights(h, 1, 8, 2);
  });
  on_fresh_thread([&] {
    const int h = nn.Create();
    EXPECT_FALSE(nn.AddDense(h, -3, 4, 1));
    EXPECT_FALSE(nn.AddDense(h, 3, -4, 1));
    // Each width fits an int, but their product, 4e18, does not, and 8 bytes for each weight would
    // exceed even a 64-bit size.
    EXPECT_FALSE(nn.AddDense(h, 2000000000, 2000000000, 1));
    EXPECT_FALSE(nn.AddDense(h + 1000, 3, 4, 1));
    EXPECT_FALSE(nn.AddDense(0, 3, 4, 1));
    EXPECT_EQ(nn.InputSize(h), 0);
    ASSERT_TRUE(nn.AddDense(h, 3, 4, 1));
    EXPECT_FALSE(nn.AddDense(h, 5, 2, 3));
    EXPECT_FALSE(nn.AddDense(h, INT_MAX, INT_MAX, 3));
    ASSERT_TRUE(nn.AddDense(h, 4, 2, 3));
    after_refusals = weights(h, 1, 8, 2);
  });
  EXPECT_EQ(reference, after_refusals);
}

TEST_F(Exports, UnknownHandlesAreRefusedEverywhere) {
  const int freed = nn.Create();
  ASSERT_TRUE(nn.AddDense(freed, 1, 1, 3));
  nn.Free(freed);
  double x = 1, y = 5, t = 0, m = 9, w = 3, b = 4;
  for (int h : {0, -1, freed, 12345, INT_MIN, INT_MAX}) {
    // Freeing an unknown or already freed handle must do nothing; the loop then goes on using the
    // same handle.
    nn.Free(h);
    EXPECT_EQ(nn.InputSize(h), 0);
    EXPECT_EQ(nn.OutputSize(h), 0);
    EXPECT_FALSE(nn.AddDense(h, 1, 1, 3));
    EXPECT_FALSE(nn.Forward(h, &x, 1, &y, 1));
    EXPECT_FALSE(nn.TrainOne(h, &x, 1, &t, 1, 0.1, &m));
    EXPECT_FALSE(nn.ForwardBatch(h, &x, 1, 1, &y, 1));
    EXPECT_FALSE(nn.TrainBatch(h, &x, 1, 1, &t, 1, 0.1, &m));
    EXPECT_FALSE(nn.GetWeights(h, 0, &w, 1, &b, 1));
    EXPECT_FALSE(nn.SetWeights(h, 0, &w, 1, &b, 1));
  }
  EXPECT_EQ(y, 5);
  EXPECT_EQ(m, 9);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(b, 4);
}

TEST_F(Exports, ForwardRefusesWrongWidthsEmptyNetworksAndNullData) {
  const int empty = nn.Create();
  double x[3] = {1, 2, 3}, y[2] = {7, 7};
  // Zero widths agree with a network that has no layers, so the refusal comes from its emptiness
  // and not from a width mismatch.
  EXPECT_FALSE(nn.Forward(empty, nullptr, 0, nullptr, 0));
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 3, 2, 2));
  EXPECT_FALSE(nn.Forward(h, x, 2, y, 2));
  EXPECT_FALSE(nn.Forward(h, x, 3, y, 1));
  EXPECT_FALSE(nn.Forward(h, nullptr, 3, y, 2));
  EXPECT_FALSE(nn.Forward(h, x, 3, nullptr, 2));
  EXPECT_EQ(y[0], 7);
  EXPECT_EQ(y[1], 7);
  EXPECT_TRUE(nn.Forward(h, x, 3, y, 2));
  EXPECT_NE(y[0], 7);
}

TEST_F(Exports, TrainOneStepOnALinearNeuron) {
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 1, 1, 3));
  double w = 3.0, b = 0.0;
  ASSERT_TRUE(nn.SetWeights(h, 0, &w, 1, &b, 1));
  const double x = 1.0, t = 0.0;
  double mse = 0;
  ASSERT_TRUE(nn.TrainOne(h, &x, 1, &t, 1, 0.5, &mse));
  // The error is the one before the update: output 3, target 0, squared 9. The step is then 0.5 *
  // 5 = 2.5, which takes the weight from 3 to 0.5 and the bias from 0 to -2.5.
  EXPECT_EQ(mse, 9.0);
  ASSERT_TRUE(nn.GetWeights(h, 0, &w, 1, &b, 1));
  EXPECT_EQ(b, -2.5);  // gradient 6 clipped to 5
  EXPECT_EQ(w, 0.5);
  EXPECT_FALSE(nn.TrainOne(h, nullptr, 1, &t, 1, 0.5, &mse));
  EXPECT_FALSE(nn.TrainOne(h, &x, 1, nullptr, 1, 0.5, &mse));
  // The error pointer is optional, unlike the input and target pointers refused above.
  EXPECT_TRUE(nn.TrainOne(h, &x, 1, &t, 1, 0.5, nullptr));
}

TEST_F(Exports, TrainBatchOfOneEqualsTrainOne) {
  const double x[2] = {0.3, -0.8}, t[1] = {0.6};
  for (bool nan_target : {false, true}) {
    std::vector<double> one, batch;
    double mse_one = 0, mse_batch = 0;
    const double target = nan_target ? kNaN : t[0];
    // Both networks are built on fresh threads so that they start with identical weights. Reading
    // layer 0 afterwards also covers the gradient passed back through layer 1.
    on_fresh_thread([&] {
      const int h = nn.Create();
      ASSERT_TRUE(nn.AddDense(h, 2, 3, 2) && nn.AddDense(h, 3, 1, 0));
      ASSERT_TRUE(nn.TrainOne(h, x, 2, &target, 1, 0.2, &mse_one));
      one = weights(h, 0, 6, 3);
    });
    on_fresh_thread([&] {
      const int h = nn.Create();
      ASSERT_TRUE(nn.AddDense(h, 2, 3, 2) && nn.AddDense(h, 3, 1, 0));
      ASSERT_TRUE(nn.TrainBatch(h, x, 1, 2, &target, 1, 0.2, &mse_batch));
      batch = weights(h, 0, 6, 3);
    });
    // The weights are compared only for the finite target, since NaN is unequal to itself. With a
    // NaN target TrainOne reports the NaN, while the batch leaves it out and reports 0 for having
    // no finite error.
    if (!nan_target) {
      EXPECT_EQ(one, batch);
      EXPECT_EQ(mse_one, mse_batch);
    } else {
      EXPECT_TRUE(std::isnan(mse_one));
      EXPECT_EQ(mse_batch, 0.0);
    }
  }
}

TEST_F(Exports, TrainBatchAveragesOnlyFiniteErrors) {
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 1, 1, 3));
  // A zero network and lr = 0: the per-sample errors of targets 1, 2, NaN
  // and -inf are 1, 4, NaN and NaN (an infinite square sums to NaN). A NaN
  // error also makes the weights NaN, so NaN targets come last.
  const double X[4] = {0, 0, 0, 0}, T[4] = {1, 2, kNaN, -kInf};
  // Trains on count samples starting at first. The weights are zeroed on each call because an
  // earlier NaN target would have spoiled them, and mean starts at -1 so that a reported 0 is
  // known to have been written.
  auto batch_mean = [&](int first, int count) {
    const double zero = 0.0;
    EXPECT_TRUE(nn.SetWeights(h, 0, &zero, 1, &zero, 1));
    double mean = -1;
    EXPECT_TRUE(nn.TrainBatch(h, X + first, count, 1, T + first, 1, 0.0, &mean));
    return mean;
  };
  // (1 + 4) / 2 = 2.5: the sum is divided by the number of finite errors, not by the 3 samples.
  EXPECT_EQ(batch_mean(0, 3), 2.5);
  EXPECT_EQ(batch_mean(1, 2), 4.0);
  EXPECT_EQ(batch_mean(2, 2), 0.0);
  EXPECT_EQ(batch_mean(3, 1), 0.0);
}

TEST_F(Exports, BatchesRefuseBadCountsWidthsAndNullData) {
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 2, 1, 3));
  double X[4] = {1, 2, 3, 4}, Y[2] = {8, 8}, T[2] = {0, 0}, mean = 6;
  // The count is refused before anything else can matter: the widths and pointers here are all
  // valid.
  for (int count : {0, -1, INT_MIN}) {
    EXPECT_FALSE(nn.ForwardBatch(h, X, count, 2, Y, 1));
    EXPECT_FALSE(nn.TrainBatch(h, X, count, 2, T, 1, 0.1, &mean));
  }
  EXPECT_FALSE(nn.ForwardBatch(h, X, 2, 1, Y, 1));
  EXPECT_FALSE(nn.TrainBatch(h, X, 2, 2, T, 2, 0.1, &mean));
  EXPECT_FALSE(nn.ForwardBatch(h, nullptr, 2, 2, Y, 1));
  EXPECT_FALSE(nn.ForwardBatch(h, X, 2, 2, nullptr, 1));
  EXPECT_FALSE(nn.TrainBatch(h, nullptr, 2, 2, T, 1, 0.1, &mean));
  EXPECT_FALSE(nn.TrainBatch(h, X, 2, 2, nullptr, 1, 0.1, &mean));
  EXPECT_EQ(mean, 6);
  EXPECT_EQ(Y[0], 8);
  const int empty = nn.Create();
  EXPECT_FALSE(nn.ForwardBatch(empty, nullptr, 3, 0, nullptr, 0));
  EXPECT_FALSE(nn.TrainBatch(empty, nullptr, 3, 0, nullptr, 0, 0.1, &mean));
  EXPECT_EQ(mean, 6);
}

TEST_F(Exports, ForwardBatchEqualsRowByRowForward) {
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 3, 5, 0) && nn.AddDense(h, 5, 2, 4));
  std::vector<double> X(7 * 3), Y(7 * 2);
  for (std::size_t i = 0; i < X.size(); ++i) X[i] = std::sin(i * 1.7);
  ASSERT_TRUE(nn.ForwardBatch(h, X.data(), 7, 3, Y.data(), 2));
  for (int i = 0; i < 7; ++i) {
    double y[2];
    ASSERT_TRUE(nn.Forward(h, &X[i * 3], 3, y, 2));
    // Exact equality means the batch has to give the same bits as single calls, so reordering its
    // sums could break this. Rows lie one after another, 3 inputs and 2 outputs each.
    EXPECT_EQ(y[0], Y[i * 2]);
    EXPECT_EQ(y[1], Y[i * 2 + 1]);
  }
}

TEST_F(Exports, WeightAccessChecksIndexAndLengths) {
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 3, 2, 0));
  double w[6], b[3];
  EXPECT_TRUE(nn.GetWeights(h, 0, w, 6, b, 2));
  struct Case {
    int layer, w_len, b_len;
  };
  // The only accepted combination is layer 0 with 3 * 2 = 6 weights and 2 biases; longer buffers
  // are refused just like shorter ones.
  for (const Case &c : {Case{0, 5, 2}, Case{0, 6, 3}, Case{0, 7, 2}, Case{0, -6, 2}, Case{-1, 6, 2}, Case{1, 6, 2},
                        Case{INT_MIN, 6, 2}}) {
    EXPECT_FALSE(nn.GetWeights(h, c.layer, w, c.w_len, b, c.b_len));
    EXPECT_FALSE(nn.SetWeights(h, c.layer, w, c.w_len, b, c.b_len));
  }
  EXPECT_FALSE(nn.GetWeights(h, 0, nullptr, 6, b, 2));
  EXPECT_FALSE(nn.SetWeights(h, 0, w, 6, nullptr, 2));
  const int zero_out = nn.Create();
  // With no outputs the layer has 0 weights and 0 biases, and null pointers are then accepted,
  // although they are refused for a layer that has data.
  ASSERT_TRUE(nn.AddDense(zero_out, 4, 0, 0));
  EXPECT_TRUE(nn.GetWeights(zero_out, 0, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(nn.SetWeights(zero_out, 0, nullptr, 0, nullptr, 0));
}

TEST_F(Exports, SetThenGetRoundTripsAndForwardUsesIt) {
  const int h = nn.Create();
  ASSERT_TRUE(nn.AddDense(h, 2, 2, 3));
  const double w[4] = {1.5, -2.0, 0.25, kNaN}, b[2] = {0.5, -1.0};
  ASSERT_TRUE(nn.SetWeights(h, 0, w, 4, b, 2));
  double w2[4], b2[2];
  ASSERT_TRUE(nn.GetWeights(h, 0, w2, 4, b2, 2));
  // Bytes are compared because the NaN weight would fail an ordinary comparison even when copied
  // correctly.
  EXPECT_EQ(0, std::memcmp(w, w2, sizeof w));
  EXPECT_EQ(0, std::memcmp(b, b2, sizeof b));
  const double x[2] = {2.0, 1.0};
  double y[2];
  ASSERT_TRUE(nn.Forward(h, x, 2, y, 2));
  // Weights are stored output by output: 1.5 * 2 - 2 * 1 + 0.5 = 1.5. The transposed order would
  // give 1.5 * 2 + 0.25 * 1 + 0.5 = 3.75. The NaN belongs to the second output alone.
  EXPECT_EQ(y[0], 1.5);
  EXPECT_TRUE(std::isnan(y[1]));
}

TEST_F(Exports, CopiedWeightsGiveIdenticalOutputs) {
  const int a = nn.Create(), b = nn.Create();
  for (int h : {a, b}) ASSERT_TRUE(nn.AddDense(h, 4, 6, 0) && nn.AddDense(h, 6, 3, 2));
  const double X[4] = {0.1, 0.2, -0.3, 0.4}, T[3] = {0.5, -0.5, 0.1};
  // Training moves a further from b, so equal outputs at the end can only come from the copied
  // weights and biases of both layers.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(nn.TrainOne(a, X, 4, T, 3, 0.1, nullptr));
  const int shapes[2][2] = {{4, 6}, {6, 3}};
  for (int layer = 0; layer < 2; ++layer) {
    std::vector<double> bias;
    const int n_w = shapes[layer][0] * shapes[layer][1], n_b = shapes[layer][1];
    std::vector<double> w = weights(a, layer, n_w, n_b, &bias);
    ASSERT_TRUE(nn.SetWeights(b, layer, w.data(), n_w, bias.data(), n_b));
  }
  double ya[3], yb[3];
  ASSERT_TRUE(nn.Forward(a, X, 4, ya, 3));
  ASSERT_TRUE(nn.Forward(b, X, 4, yb, 3));
  EXPECT_EQ(0, std::memcmp(ya, yb, sizeof ya));
}

TEST_F(Exports, MonitorCallsAreAcceptedWithAnyArguments) {
  for (int n : {INT_MIN, -1, 0, 10, INT_MAX}) nn.MSE_SetMaxPoints(n);
  // Puts an ordinary limit back after INT_MAX, so the pushes below run under it. Nothing is
  // asserted in this test; it passes if every call returns.
  nn.MSE_SetMaxPoints(1000);
  for (double v : {0.5, kNaN, kInf, -kInf, 1e308}) nn.MSE_Push(v);
  nn.MSE_SetAutoScale(0, 2, 2);
  nn.MSE_SetAutoScale(1, kNaN, kInf);
  nn.MSE_Clear();
  nn.MSE_Show(0);
}

}  // namespace
