// What a careless or hostile host may pass, and what each call must give:
// a clear false or 0, nothing changed, no crash.
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "support/doubles.h"

namespace {

// Gives each test three handles: `net`, a live 3-2-1 network; `freed`, one already given back; and
// `empty`, a live network without layers. SetUp loads the library first, because the calls in `nn`
// can only be made after that. `net` and `empty` are not freed here; the inherited TearDown
// unloads the library under them.
class HostileInputs : public LoadedLibrary {
 protected:
  void SetUp() override {
    LoadedLibrary::SetUp();
    net = nn.Create();
    ASSERT_TRUE(nn.AddDense(net, 3, 2, 1) && nn.AddDense(net, 2, 1, 3));
    // `empty` is created after this free on purpose. If the library handed the same number out
    // again, `freed` would name a live network, and the AddDense in the loop over dead handles
    // would succeed.
    freed = nn.Create();
    nn.Free(freed);
    empty = nn.Create();
  }

  // Every weight and bias of `net`, to prove a refused call changed nothing.
  std::vector<double> state() {
    // One array holds layer 0's 6 weights at 0 and 2 biases at 6, then layer 1's 2 weights at 8
    // and its bias at 10: 11 values. The lengths passed must match the layers exactly, since the
    // cases below show that a length off by one is refused.
    std::vector<double> all(6 + 2 + 2 + 1);
    EXPECT_TRUE(nn.GetWeights(net, 0, all.data(), 6, all.data() + 6, 2));
    EXPECT_TRUE(nn.GetWeights(net, 1, all.data() + 8, 2, all.data() + 10, 1));
    return all;
  }

  int net = 0, freed = 0, empty = 0;
};

TEST_F(HostileInputs, EveryRefusedCallReturnsFalseOrZeroAndChangesNothing) {
  // The 7s in `y` and the 42 in `m` are marks: a refused call that wrote an output would overwrite
  // them. `w` and `b` are longer than layer 0 needs.
  double x[3] = {1, 2, 3}, t[1] = {0.5}, y[4] = {7, 7, 7, 7}, w[8] = {0}, b[4] = {0}, m = 42;
  const int never_issued = 1000000;
  struct Case {
    std::string what;
    // The result is widened to long long, so false and 0 meet the same comparison. The lambdas
    // capture by reference and work on the arrays above.
    std::function<long long()> call;  // the call's result as an integer
  };
  const std::vector<Case> cases = {
      {"AddDense: negative in", [&] { return nn.AddDense(net, -2, 2, 0); }},
      {"AddDense: negative out", [&] { return nn.AddDense(net, 1, -1, 0); }},
      {"AddDense: INT_MIN widths", [&] { return nn.AddDense(empty, INT_MIN, INT_MIN, 0); }},
      {"AddDense: 2e9 x 2e9", [&] { return nn.AddDense(empty, 2000000000, 2000000000, 0); }},
      {"AddDense: INT_MAX x INT_MAX", [&] { return nn.AddDense(empty, INT_MAX, INT_MAX, 0); }},
      {"AddDense: width not matching", [&] { return nn.AddDense(net, 2, 1, 0); }},
      {"Forward: n_in off by one", [&] { return nn.Forward(net, x, 2, y, 1); }},
      {"Forward: n_out off by one", [&] { return nn.Forward(net, x, 3, y, 2); }},
      {"Forward: negative widths", [&] { return nn.Forward(net, x, -3, y, -1); }},
      {"Forward: null input", [&] { return nn.Forward(net, nullptr, 3, y, 1); }},
      {"Forward: null output", [&] { return nn.Forward(net, x, 3, nullptr, 1); }},
      {"Forward: empty network", [&] { return nn.Forward(empty, nullptr, 0, nullptr, 0); }},
      {"TrainOne: null target", [&] { return nn.TrainOne(net, x, 3, nullptr, 1, 0.1, &m); }},
      {"TrainOne: INT_MAX width", [&] { return nn.TrainOne(net, x, INT_MAX, t, 1, 0.1, &m); }},
      {"ForwardBatch: count 0", [&] { return nn.ForwardBatch(net, x, 0, 3, y, 1); }},
      {"ForwardBatch: count INT_MIN", [&] { return nn.ForwardBatch(net, x, INT_MIN, 3, y, 1); }},
      {"ForwardBatch: INT_MAX rows of a wrong width", [&] { return nn.ForwardBatch(net, x, INT_MAX, INT_MAX, y, 1); }},
      {"ForwardBatch: null rows", [&] { return nn.ForwardBatch(net, nullptr, 5, 3, y, 1); }},
      {"TrainBatch: count -1", [&] { return nn.TrainBatch(net, x, -1, 3, t, 1, 0.1, &m); }},
      {"TrainBatch: INT_MAX rows, null data", [&] { return nn.TrainBatch(net, nullptr, INT_MAX, 3, t, 1, 0.1, &m); }},
      {"TrainBatch: empty network", [&] { return nn.TrainBatch(empty, nullptr, 1, 0, nullptr, 0, 0.1, &m); }},
      {"GetWeights: layer -1", [&] { return nn.GetWeights(net, -1, w, 6, b, 2); }},
      {"GetWeights: layer = count", [&] { return nn.GetWeights(net, 2, w, 2, b, 1); }},
      {"GetWeights: layer INT_MAX", [&] { return nn.GetWeights(net, INT_MAX, w, 6, b, 2); }},
      {"GetWeights: w_len off by one", [&] { return nn.GetWeights(net, 0, w, 7, b, 2); }},
      {"GetWeights: b_len off by one", [&] { return nn.GetWeights(net, 0, w, 6, b, 1); }},
      {"GetWeights: negative lengths", [&] { return nn.GetWeights(net, 0, w, -6, b, -2); }},
      {"GetWeights: null weights", [&] { return nn.GetWeights(net, 0, nullptr, 6, b, 2); }},
      {"SetWeights: w_len off by one", [&] { return nn.SetWeights(net, 0, w, 5, b, 2); }},
      {"SetWeights: null biases", [&] { return nn.SetWeights(net, 0, w, 6, nullptr, 2); }},
  };
  // Taken once, before any case. Comparing after each call lets the failure name the call that
  // changed a weight.
  const std::vector<double> before = state();
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(state(), before) << c.what;
  }
  EXPECT_EQ(y[0], 7);
  EXPECT_EQ(m, 42);
  // state() reads only `net`, so the huge layers refused on `empty` need a check of their own.
  EXPECT_EQ(nn.InputSize(empty), 0);

  // Every export with handles that are not live.
  for (int h : {0, -1, freed, never_issued, INT_MIN, INT_MAX}) {
    // Freeing a dead handle comes first, so the calls after it also show that this Free left the
    // handle dead.
    nn.Free(h);
    EXPECT_EQ(nn.InputSize(h), 0) << h;
    EXPECT_EQ(nn.OutputSize(h), 0) << h;
    EXPECT_FALSE(nn.AddDense(h, 3, 2, 1)) << h;
    EXPECT_FALSE(nn.Forward(h, x, 3, y, 1)) << h;
    EXPECT_FALSE(nn.TrainOne(h, x, 3, t, 1, 0.1, &m)) << h;
    EXPECT_FALSE(nn.ForwardBatch(h, x, 1, 3, y, 1)) << h;
    EXPECT_FALSE(nn.TrainBatch(h, x, 1, 3, t, 1, 0.1, &m)) << h;
    EXPECT_FALSE(nn.GetWeights(h, 0, w, 6, b, 2)) << h;
    EXPECT_FALSE(nn.SetWeights(h, 0, w, 6, b, 2)) << h;
  }
  // The SetWeights above carries zeros with lengths that fit layer 0 of `net`. A dead handle
  // mistaken for `net` would show here as changed weights.
  EXPECT_EQ(state(), before);
}

// Non-finite numbers are data, not errors: they are accepted and flow
// through as the arithmetic says, without crashing anything.
TEST_F(HostileInputs, NonFiniteNumbersAreAcceptedAndPropagate) {
  using test_support::kInf;
  using test_support::kNaN;
  // One network takes all the values in turn. Training on the NaN comes first, so later values may
  // meet weights that are no longer finite.
  const double specials[] = {kNaN, kInf, -kInf, 1e308, -1e308, 5e-324, -0.0};
  for (double v : specials) {
    // The value serves as input, as target and, below, as learning rate; the other two inputs stay
    // finite.
    const double x[3] = {v, 1, -1}, t[1] = {v};
    double y = 0, m = 0;
    EXPECT_TRUE(nn.Forward(net, x, 3, &y, 1));
    EXPECT_TRUE(nn.TrainOne(net, x, 3, t, 1, v, &m));
    EXPECT_TRUE(nn.TrainBatch(net, x, 1, 3, t, 1, v, &m));
    EXPECT_FALSE(std::isinf(m)) << "a sample's error is never infinite";
    nn.MSE_Push(v);
    nn.MSE_SetAutoScale(0, v, -v);
  }
  for (int n : {INT_MIN, -1, 0, 9, INT_MAX, 1000}) nn.MSE_SetMaxPoints(n);
  nn.MSE_SetAutoScale(1, 0, 0);
  nn.MSE_Clear();
}

}  // namespace
