// Every kernel set this machine runs, bit for bit against the scalar
// definition written out here on row-major weights.
#include "kernels/kernel_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/activation.h"
#include "model/network.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"
#include "support/definition.h"
#include "support/doubles.h"
#include "support/layer_passes.h"

namespace tarvelo {
namespace {

using test_support::kInf;
using test_support::kNaN;
using test_support::RandomDoubles;
using test_support::reference_backward;
using test_support::reference_dot;
using test_support::weights_of;

// Every NaN alike: x86 passes on the first operand's NaN.
std::uint64_t bits(double d) { return test_support::canonical_bits(d); }

// Row-major weights into panels and back.
std::vector<double> to_panels(const std::vector<double> &w, std::size_t in, std::size_t out) {
  std::vector<double> panels(padded_rows(out) * in, 0.0);
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t j = 0; j < in; ++j) panels[panel_index(i, j, in)] = w[i * in + j];
  return panels;
}

class KernelSetTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    loaded_ = kernels().name;
    ASSERT_TRUE(use_kernel_set(GetParam().c_str()));
  }
  void TearDown() override { ASSERT_TRUE(use_kernel_set(loaded_.c_str())); }

 private:
  std::string loaded_;
};

struct Shape {
  std::size_t in, out;
};
// Widths on both sides of every lane count and panel height, and panel
// counts that leave every remainder of the groups matvec takes side by side.
const Shape kShapes[] = {{1, 1},   {3, 5},   {5, 3},   {17, 1}, {1, 17}, {8, 8}, {16, 9}, {63, 17},
                         {17, 63}, {257, 5}, {5, 257}, {9, 41}, {7, 55}, {0, 3}, {3, 0}};

TEST_P(KernelSetTest, MatvecGivesTheDefinitionsBits) {
  RandomDoubles values(11);
  for (const Shape &shape : kShapes) {
    for (double special_rate : {0.0, 0.01, 0.2}) {
      const std::vector<double> w = values.many(shape.in * shape.out, special_rate);
      const std::vector<double> x = values.many(shape.in, special_rate);
      const std::vector<double> bias = values.many(shape.out, special_rate / 4);
      const std::vector<double> panels = to_panels(w, shape.in, shape.out);
      std::vector<double> dots(padded_rows(shape.out));
      kernels().matvec(panels.data(), bias.data(), x.data(), shape.in, shape.out, dots.data());
      for (std::size_t i = 0; i < shape.out; ++i)
        ASSERT_EQ(bits(dots[i]), bits(reference_dot(w.data() + i * shape.in, x.data(), shape.in) + bias[i]))
            << shape.in << "x" << shape.out << " row " << i << " special rate " << special_rate;
    }
  }
}

// Samples feature-major, as matmat takes them: input j of sample s at
// j * stride + s, the padding lanes [count, stride) filled with `padding`.
std::vector<double> feature_major(const std::vector<double> &rows, std::size_t in, std::size_t count,
                                  std::size_t stride, double padding) {
  std::vector<double> x(in * stride, padding);
  for (std::size_t s = 0; s < count; ++s)
    for (std::size_t j = 0; j < in; ++j) x[j * stride + s] = rows[s * in + j];
  return x;
}

std::size_t round_up(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// Every (row, sample) of matmat against the definition's dot plus the bias:
// sample counts around the lane count and the group, strides with and
// without spare lanes, and padding lanes holding NaN that must not leak.
TEST_P(KernelSetTest, MatmatGivesTheDefinitionsBits) {
  RandomDoubles values(17);
  const std::size_t lanes = kernels().batch_lanes, group = kernels().group_samples;
  ASSERT_GE(lanes, 1u);
  ASSERT_EQ(group % lanes, 0u);
  const std::size_t counts[] = {0, 1, lanes - 1, lanes, lanes + 1, group - 1, group, group + 1, 2 * group + 3};
  for (const Shape &shape : kShapes) {
    for (std::size_t count : counts) {
      for (std::size_t spare : {std::size_t{0}, lanes}) {
        const double special_rate = (count + spare) % 3 == 0 ? 0.0 : count % 2 ? 0.01 : 0.2;
        const std::size_t stride = std::max(round_up(count, lanes) + spare, lanes);
        const std::vector<double> w = values.many(shape.in * shape.out, special_rate);
        const std::vector<double> bias = values.many(shape.out, special_rate / 4);
        const std::vector<double> rows = values.many(shape.in * count, special_rate);
        const std::vector<double> panels = to_panels(w, shape.in, shape.out);
        const std::vector<double> x = feature_major(rows, shape.in, count, stride, kNaN);
        std::vector<double> z(shape.out * stride, 42.0);
        kernels().matmat(panels.data(), bias.data(), x.data(), shape.in, shape.out, stride, count, z.data());
        for (std::size_t i = 0; i < shape.out; ++i)
          for (std::size_t s = 0; s < count; ++s)
            ASSERT_EQ(bits(z[i * stride + s]),
                      bits(reference_dot(w.data() + i * shape.in, rows.data() + s * shape.in, shape.in) + bias[i]))
                << shape.in << "x" << shape.out << ", " << count << " samples, stride " << stride << ", row " << i
                << ", sample " << s << ", special rate " << special_rate;
      }
    }
  }
}

TEST_P(KernelSetTest, BackwardGivesTheDefinitionsBits) {
  RandomDoubles values(12);
  for (const Shape &shape : kShapes) {
    for (double special_rate : {0.0, 0.01, 0.2}) {
      std::vector<double> w = values.many(shape.in * shape.out, special_rate);
      const std::vector<double> x = values.many(shape.in, special_rate);
      std::vector<double> delta = values.many(shape.out, special_rate);
      const double lr = special_rate > 0.1 ? values.next(0.3) : 0.01;
      std::vector<double> panels = to_panels(w, shape.in, shape.out), without_gradient = panels;
      delta.resize(padded_rows(shape.out), 0.0);
      std::vector<double> gradient(shape.in);
      kernels().backward(panels.data(), x.data(), delta.data(), shape.in, shape.out, lr, gradient.data());
      kernels().backward(without_gradient.data(), x.data(), delta.data(), shape.in, shape.out, lr, nullptr);
      std::vector<double> expected_gradient;
      reference_backward(w, x, delta, shape.in, shape.out, lr, expected_gradient);
      const std::string where =
          std::to_string(shape.in) + "x" + std::to_string(shape.out) + " special rate " + std::to_string(special_rate);
      for (std::size_t i = 0; i < shape.out; ++i) {
        for (std::size_t j = 0; j < shape.in; ++j) {
          ASSERT_EQ(bits(panels[panel_index(i, j, shape.in)]), bits(w[i * shape.in + j])) << where;
          ASSERT_EQ(bits(without_gradient[panel_index(i, j, shape.in)]), bits(w[i * shape.in + j])) << where;
        }
      }
      for (std::size_t j = 0; j < shape.in; ++j)
        ASSERT_EQ(bits(gradient[j]), bits(expected_gradient[j])) << where << " input " << j;
    }
  }
}

TEST_P(KernelSetTest, UpdateThenMatvecGivesTheTwoCallsBits) {
  RandomDoubles values(15);
  for (const Shape &shape : kShapes) {
    for (double special_rate : {0.0, 0.01, 0.2}) {
      const std::vector<double> w = values.many(shape.in * shape.out, special_rate);
      const std::vector<double> x = values.many(shape.in, special_rate);
      const std::vector<double> next_x = values.many(shape.in, special_rate);
      std::vector<double> delta = values.many(shape.out, special_rate);
      delta.resize(padded_rows(shape.out), 0.0);
      const double lr = special_rate > 0.1 ? values.next(0.3) : 0.01;
      const std::vector<double> bias = values.many(shape.out, special_rate / 4);
      std::vector<double> fused = to_panels(w, shape.in, shape.out), separate = fused;
      std::vector<double> fused_dots(padded_rows(shape.out)), separate_dots(padded_rows(shape.out));
      kernels().update_then_matvec(fused.data(), x.data(), delta.data(), shape.in, shape.out, lr, bias.data(),
                                   next_x.data(), fused_dots.data());
      const KernelSet &definition = definition_kernels();
      definition.backward(separate.data(), x.data(), delta.data(), shape.in, shape.out, lr, nullptr);
      definition.matvec(separate.data(), bias.data(), next_x.data(), shape.in, shape.out, separate_dots.data());
      const std::string where =
          std::to_string(shape.in) + "x" + std::to_string(shape.out) + " special rate " + std::to_string(special_rate);
      for (std::size_t i = 0; i < shape.out; ++i) {
        for (std::size_t j = 0; j < shape.in; ++j)
          ASSERT_EQ(bits(fused[panel_index(i, j, shape.in)]), bits(separate[panel_index(i, j, shape.in)])) << where;
        ASSERT_EQ(bits(fused_dots[i]), bits(separate_dots[i])) << where << " row " << i;
      }
    }
  }
}

TEST_P(KernelSetTest, MeanSquaredDifferenceAndFmaGiveTheDefinitionsBits) {
  RandomDoubles values(13);
  for (std::size_t n : {1, 3, 5, 17, 63, 257}) {
    const std::vector<double> y = values.many(n, 0.05), t = values.many(n, 0.05);
    EXPECT_EQ(bits(kernels().mean_squared_difference(y.data(), t.data(), n)),
              bits(test_support::reference_mean_squared_difference(y.data(), t.data(), n)));
    for (std::size_t i = 0; i + 2 < n; ++i)
      ASSERT_EQ(bits(kernels().fma(y[i], y[i + 1], y[i + 2])), bits(fma_software(y[i], y[i + 1], y[i + 2])));
  }
}

// Compensation where plain summation loses terms, and what infinities,
// NaNs and overflows make of a sum.
struct DotCase {
  const char *what;
  std::vector<double> w, x;
  double expected;
};
const DotCase kDotCases[] = {
    // Plain summation: 1e16 + 1 rounds back to 1e16, giving 0.5 in the end.
    {"cancellation", {1e16, 1.0, -1e16, 0.25}, {1.0, 1.0, 1.0, 2.0}, 1.5},
    {"no inputs", {}, {}, 0.0},
    {"an infinite weight", {1.0, kInf}, {1.0, 1.0}, kNaN},
    {"an infinite input", {1.0, 2.0}, {1.0, -kInf}, kNaN},
    {"a NaN input", {1.0, 2.0}, {kNaN, 1.0}, kNaN},
    {"a sum that overflows", {1.7e308, 1.7e308}, {1.0, 1.0}, kNaN},
};

// The cases one row (one lane) at a time.
TEST_P(KernelSetTest, MatvecKeepsWhatPlainSummationLosesAndPoisonsNonFiniteRows) {
  for (const DotCase &c : kDotCases) {
    // The row in every place of a panel of nine rows, the others zero.
    for (std::size_t row = 0; row < 9; ++row) {
      std::vector<double> w(9 * c.x.size(), 0.0);
      std::copy(c.w.begin(), c.w.end(), w.begin() + row * c.x.size());
      const std::vector<double> panels = to_panels(w, c.x.size(), 9), bias(9, 0.0);
      std::vector<double> dots(padded_rows(9));
      kernels().matvec(panels.data(), bias.data(), c.x.data(), c.x.size(), 9, dots.data());
      EXPECT_EQ(bits(dots[row]), bits(c.expected)) << c.what << ", row " << row;
    }
  }
}

// The same cases through matmat: one sample in each lane position of two
// vectors (and beyond), the other samples finite, so that a non-finite lane
// is recomputed alone and its neighbours keep their own bits.
TEST_P(KernelSetTest, MatmatKeepsWhatPlainSummationLosesAndPoisonsNonFiniteSamplesOnly) {
  const std::size_t lanes = kernels().batch_lanes, count = 2 * lanes + 1, stride = round_up(count, lanes);
  for (const DotCase &c : kDotCases) {
    const std::size_t in = c.x.size();
    std::vector<double> w(9 * in, 0.5);
    std::copy(c.w.begin(), c.w.end(), w.begin() + 4 * in);  // row 4 of a panel and a row more
    const std::vector<double> panels = to_panels(w, in, 9), bias(9, 0.0);
    for (std::size_t sample = 0; sample < count; ++sample) {
      std::vector<double> rows(count * in, 0.25);
      std::copy(c.x.begin(), c.x.end(), rows.begin() + sample * in);
      const std::vector<double> x = feature_major(rows, in, count, stride, 0.0);
      std::vector<double> z(9 * stride);
      kernels().matmat(panels.data(), bias.data(), x.data(), in, 9, stride, count, z.data());
      EXPECT_EQ(bits(z[4 * stride + sample]), bits(c.expected)) << c.what << ", sample " << sample;
      for (std::size_t i = 0; i < 9; ++i)
        for (std::size_t s = 0; s < count; ++s)
          ASSERT_EQ(bits(z[i * stride + s]), bits(reference_dot(w.data() + i * in, rows.data() + s * in, in) + bias[i]))
              << c.what << ", row " << i << ", sample " << s;
    }
  }
}

TEST_P(KernelSetTest, MeanSquaredDifferenceOfEdgeCases) {
  struct Case {
    const char *what;
    std::vector<double> y, t;
    double expected;
  };
  const Case cases[] = {
      {"mean of squared differences", {1.0, 2.0}, {0.0, 0.0}, 2.5},
      {"no outputs", {}, {}, kNaN},
      {"a square that overflows", {1e200}, {-1e200}, kNaN},
      {"a NaN target", {1.0}, {kNaN}, kNaN},
      {"an infinite output", {kInf, 1.0, 2.0}, {0.0, 0.0, 0.0}, kNaN},
  };
  for (const Case &c : cases)
    EXPECT_EQ(bits(kernels().mean_squared_difference(c.y.data(), c.t.data(), c.y.size())), bits(c.expected)) << c.what;
}

// exp and tanh over arrays of every width around the lane counts, in place
// and not, against the definition's scalar functions: random values over
// the whole range and near each place where the paths change.
TEST_P(KernelSetTest, ExpTanhAndLogisticOverArraysGiveTheScalarFunctionsBits) {
  RandomDoubles values(15);
  std::mt19937_64 engine(16);
  const double kEdges[] = {0x1p-54, 0x1p-27, 0x1p-6, 0.25, 19.1, -708.3, 709.0, 709.79, -745.14, 0.0027076061740622863};
  auto input = [&](int kind) {
    switch (kind % 4) {
      case 0: return values.next(0.2);
      case 1: return std::uniform_real_distribution<double>(-30, 30)(engine);
      case 2: return std::uniform_real_distribution<double>(-760, 760)(engine);
      default: {
        const double edge = kEdges[engine() % (sizeof kEdges / sizeof kEdges[0])];
        const double x = (engine() % 2 ? edge : -edge) * (1 + std::ldexp(static_cast<double>(engine() % 64) - 32, -52));
        return x;
      }
    }
  };
  for (std::size_t n : {1, 3, 4, 5, 8, 9, 17, 63, 257, 4000}) {
    for (int kind = 0; kind < 5; ++kind) {
      std::vector<double> x(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = input(kind < 4 ? kind : static_cast<int>(i));
      std::vector<double> exp_out(n), tanh_out(n), logistic_out(n), in_place = x;
      kernels().exp_many(x.data(), exp_out.data(), n);
      kernels().tanh_many(x.data(), tanh_out.data(), n);
      kernels().tanh_many(in_place.data(), in_place.data(), n);
      kernels().logistic_many(x.data(), logistic_out.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(logistic_out[i]), bits(stable_sigmoid(x[i]))) << "logistic " << x[i];
        ASSERT_EQ(bits(exp_out[i]), bits(correctly_rounded_exp(definition_kernels().fast_paths, x[i])))
            << "exp " << x[i];
        ASSERT_EQ(bits(tanh_out[i]), bits(correctly_rounded_tanh(definition_kernels().fast_paths, x[i])))
            << "tanh " << x[i];
        ASSERT_EQ(bits(in_place[i]), bits(tanh_out[i])) << "tanh in place " << x[i];
      }
    }
  }
}

// Whole training runs, weight for weight, against the definition set: every
// activation, widths that leave partial vectors and panels, and samples
// that drive some sums to overflow.
TEST_P(KernelSetTest, TrainingSequenceMatchesTheDefinitionWeightForWeight) {
  const std::string tested = GetParam();
  struct Layer {
    std::int64_t in, out;
    std::int32_t act;
  };
  const std::vector<Layer> layers = {
      {13, 17, kTanh}, {17, 9, kRelu}, {9, 63, kSigmoid}, {63, 5, kBipolarSigmoid}, {5, 3, kLinear}};
  auto train = [&](const char *set, std::vector<std::vector<double>> &weights, std::vector<double> &errors) {
    ASSERT_TRUE(use_kernel_set(set));
    Network net;
    std::thread([&] {  // a fresh generator, so both runs start from the same weights
      for (const Layer &l : layers) ASSERT_TRUE(net.add_layer(l.in, l.out, l.act));
    })
        .join();
    RandomDoubles values(14);
    for (int step = 0; step < 300; ++step) {
      const double special_rate = step % 50 == 49 ? 0.05 : 0.0;
      std::vector<double> x = values.many(13, special_rate), t = values.many(3, special_rate);
      for (double &v : x) v = std::fmod(v, 4.0);  // keep most samples trainable
      if (step % 25 == 24) x[step % 13] = 1e200;
      double mse = 0;
      ASSERT_TRUE(net.train_one(x.data(), 13, t.data(), 3, 0.01, &mse));
      errors.push_back(mse);
    }
    for (std::size_t l = 0; l < net.layer_count(); ++l) {
      weights.push_back(weights_of(net.layer(l)));
      weights.push_back(net.layer(l).biases());
    }
  };
  std::vector<std::vector<double>> expected, actual;
  std::vector<double> expected_errors, actual_errors;
  train(definition_kernels().name, expected, expected_errors);
  train(tested.c_str(), actual, actual_errors);
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t a = 0; a < expected.size(); ++a)
    for (std::size_t i = 0; i < expected[a].size(); ++i)
      ASSERT_EQ(bits(actual[a][i]), bits(expected[a][i])) << "array " << a << " entry " << i;
  for (std::size_t s = 0; s < expected_errors.size(); ++s)
    ASSERT_EQ(bits(actual_errors[s]), bits(expected_errors[s])) << "step " << s;
}

// The batch forward, sample for sample, against forward: every activation,
// widths that leave partial vectors and panels, a layer of one output, and
// sample counts around the set's group with samples that drive sums to NaN
// and overflow.
TEST_P(KernelSetTest, ForwardBatchGivesForwardsBitsOnEverySample) {
  struct Layer {
    std::int64_t in, out;
    std::int32_t act;
  };
  const std::vector<std::vector<Layer>> networks = {
      {{13, 17, kTanh}, {17, 9, kRelu}, {9, 63, kSigmoid}, {63, 5, kBipolarSigmoid}, {5, 3, kLinear}},
      {{4, 16, kRelu}, {16, 1, kLinear}},
      {{3, 1, kSigmoid}},
  };
  const std::size_t group = kernels().group_samples;
  RandomDoubles values(18);
  for (const std::vector<Layer> &layers : networks) {
    Network net;
    for (const Layer &l : layers) ASSERT_TRUE(net.add_layer(l.in, l.out, l.act));
    const std::int32_t n_in = static_cast<std::int32_t>(layers.front().in);
    const std::int32_t n_out = static_cast<std::int32_t>(layers.back().out);
    for (std::size_t count : {std::size_t{1}, std::max<std::size_t>(group - 1, 1), group, group + 1, 3 * group + 5}) {
      std::vector<double> X = values.many(count * n_in, 0.02);
      for (double &v : X) v = std::fmod(v, 4.0);
      X[(count / 2) * n_in] = 1e300;  // a sample whose sums overflow
      std::vector<double> Y(count * n_out, 42.0), y(n_out);
      ASSERT_TRUE(net.forward_batch(X.data(), static_cast<std::int64_t>(count), n_in, Y.data(), n_out));
      for (std::size_t s = 0; s < count; ++s) {
        ASSERT_TRUE(net.forward(X.data() + s * n_in, n_in, y.data(), n_out));
        for (std::int32_t i = 0; i < n_out; ++i)
          ASSERT_EQ(bits(Y[s * n_out + i]), bits(y[i]))
              << layers.size() << " layers, " << count << " samples, sample " << s << ", output " << i;
      }
    }
  }
}

// Batches train row after row: with this set, in batches of several sizes,
// the same weights and errors as the definition's train_one row by row.
TEST_P(KernelSetTest, TrainingInBatchesMatchesTheDefinitionRowByRow) {
  struct Layer {
    std::int64_t in, out;
    std::int32_t act;
  };
  const std::vector<Layer> layers = {{11, 41, kSigmoid}, {41, 9, kTanh}, {9, 2, kLinear}};
  constexpr std::int64_t kRows = 120;
  RandomDoubles values(16);
  std::vector<double> X = values.many(kRows * 11, 0.0), T = values.many(kRows * 2, 0.0);
  X[37 * 11 + 3] = 1e200;  // a row that saturates the first layer and overflows some sums
  T[90 * 2] = kNaN;        // a row whose error is not finite
  auto build = [&](Network &net) {
    std::thread([&] {  // a fresh generator, so every run starts from the same weights
      for (const Layer &l : layers) ASSERT_TRUE(net.add_layer(l.in, l.out, l.act));
    })
        .join();
  };
  auto parameters = [](Network &net) {
    std::vector<std::uint64_t> all;
    for (std::size_t l = 0; l < net.layer_count(); ++l) {
      for (double w : weights_of(net.layer(l))) all.push_back(bits(w));
      for (double b : net.layer(l).biases()) all.push_back(bits(b));
    }
    return all;
  };
  ASSERT_TRUE(use_kernel_set(definition_kernels().name));
  Network expected;
  build(expected);
  std::vector<std::vector<std::uint64_t>> expected_after;  // after each row
  for (std::int64_t i = 0; i < kRows; ++i) {
    double m = 0.0;
    ASSERT_TRUE(expected.train_one(X.data() + i * 11, 11, T.data() + i * 2, 2, 0.05, &m));
    expected_after.push_back(parameters(expected));
  }
  ASSERT_TRUE(use_kernel_set(GetParam().c_str()));
  for (const std::int64_t batch : {std::int64_t{1}, std::int64_t{2}, std::int64_t{7}, kRows}) {
    Network actual;
    build(actual);
    for (std::int64_t first = 0; first < kRows; first += batch) {
      const std::int64_t rows = std::min(batch, kRows - first);
      double mean = 0.0;
      ASSERT_TRUE(actual.train_batch(X.data() + first * 11, rows, 11, T.data() + first * 2, 2, 0.05, &mean));
      ASSERT_EQ(parameters(actual), expected_after[static_cast<std::size_t>(first + rows - 1)])
          << "batches of " << batch << ", rows " << first << " to " << first + rows - 1;
    }
  }
}

std::vector<std::string> runnable_names() {
  std::vector<std::string> names;
  for (const KernelSet *set : runnable_kernel_sets()) names.push_back(set->name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryRunnableSet, KernelSetTest, testing::ValuesIn(runnable_names()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// The set the library took at load: the fastest this machine runs, unless
// TARVELO_KERNEL_SET names another it runs (the kernel_set_from_environment
// test runs these tests so).
TEST(KernelSets, LoadPicksTheFastestRunnableSetAndTheDefinitionAlwaysRuns) {
  const std::vector<const KernelSet *> runnable = runnable_kernel_sets();
  ASSERT_FALSE(runnable.empty());
  const char *requested = std::getenv("TARVELO_KERNEL_SET");
  const KernelSet *expected_at_load = runnable.front();
  for (const KernelSet *set : runnable) {
    if (requested != nullptr && std::string(requested) == set->name) expected_at_load = set;
  }
  EXPECT_EQ(&kernels(), expected_at_load);
  if (const char *expected = std::getenv("TARVELO_EXPECTED_KERNEL_SET")) {
    EXPECT_STREQ(kernels().name, expected);
  }
  EXPECT_EQ(runnable.back(), &definition_kernels());
  const CpuFeatures cpu = read_cpu_features();
  std::vector<std::string> expected;
#if defined(__aarch64__)
  EXPECT_TRUE(cpu.asimd) << "every 64-bit ARM Linux reports Advanced SIMD";
  if (cpu.asimd) expected.push_back("neon");
#else
  if (cpu.avx512f && cpu.avx512dq && cpu.fma) expected.push_back("avx512");
  if (cpu.avx2 && cpu.fma) expected.push_back("avx2");
  if (cpu.fma) expected.push_back("fma3");
  expected.push_back("sse2");
#endif
  expected.push_back("definition");
  EXPECT_EQ(runnable_names(), expected);
  EXPECT_FALSE(use_kernel_set("no such set"));
  EXPECT_EQ(&kernels(), expected_at_load);
}

TEST(KernelSets, RequestedSetIsTakenOnlyWhenThisMachineRunsIt) {
  const std::vector<const KernelSet *> runnable = runnable_kernel_sets();
  const KernelSet &fastest = *runnable.front();
  for (const KernelSet *set : runnable) EXPECT_EQ(&choose_kernel_set(set->name), set) << set->name;
  const char *const ignored[] = {nullptr, "", "no such set", "AVX2", "avx2 ", "sse"};
  for (const char *name : ignored) EXPECT_EQ(&choose_kernel_set(name), &fastest) << (name ? name : "no name");
  // A set this machine cannot run is ignored too.
  for (const char *name : {"avx512", "avx2", "fma3", "sse2", "neon"}) {
    bool runs = false;
    for (const KernelSet *set : runnable) runs = runs || std::string(set->name) == name;
    if (!runs) {
      EXPECT_EQ(&choose_kernel_set(name), &fastest) << name;
    }
  }
}

}  // namespace
}  // namespace tarvelo
