/*
 * Builds a fully connected network from Eigen matrices, trains it one sample at a time and runs
 * inference on a whole batch. Training goes forward, leaving z and a in each layer, then backward,
 * reading them to form delta and the gradient handed to the layer below. Inference writes to
 * separate batch matrices and leaves training's vectors alone. At least two widths are needed,
 * since both passes read the first layer.
 */
#include "eigen_network.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <random>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// m = f(m), element by element.
template <typename M>
void activate(int act, M &m) {
  switch (act) {
    case 0: m.array() = (1.0 + (-m.array()).exp()).inverse(); break;
    case 1: m.array() = m.array().max(0.0); break;
    case 2: m.array() = m.array().tanh(); break;
    default: break;
  }
}

struct Layer {
  int in, out, act;
  MatrixXd w;                // out x in
  VectorXd b, z, a, delta, step, input_gradient;
  MatrixXd batch;            // out x count, the batch pass's outputs
};

}  // namespace

struct EigenNetwork::State {
  std::vector<Layer> layers;
  VectorXd x0;
};

EigenNetwork::EigenNetwork(const std::vector<int> &widths, const std::vector<int> &activations, std::uint64_t seed)
    : state_(std::make_unique<State>()) {
  std::mt19937_64 engine(seed);
  for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
    Layer layer;
    layer.in = widths[l];
    layer.out = widths[l + 1];
    layer.act = activations[l];
    const double scale = std::sqrt((layer.act == 1 ? 2.0 : 1.0) / layer.in);
    std::uniform_real_distribution<double> weight(-scale, scale);
    layer.w.resize(layer.out, layer.in);
    // Weights are drawn row by row although the matrix is stored by columns, so the same seed
    // gives the same weights as PlainNetwork, which fills its row-major array in this order.
    for (int i = 0; i < layer.out; ++i)
      for (int j = 0; j < layer.in; ++j) layer.w(i, j) = weight(engine);
    layer.b = VectorXd::Zero(layer.out);
    layer.z.resize(layer.out);
    layer.a.resize(layer.out);
    layer.delta.resize(layer.out);
    layer.step.resize(layer.out);
    layer.input_gradient.resize(layer.in);
    state_->layers.push_back(std::move(layer));
  }
  state_->x0.resize(widths.front());
}

EigenNetwork::~EigenNetwork() = default;

void EigenNetwork::train(const double *x, const double *t, double lr) {
  std::vector<Layer> &layers = state_->layers;
  state_->x0 = Eigen::Map<const VectorXd>(x, layers.front().in);
  for (std::size_t k = 0; k < layers.size(); ++k) {
    Layer &l = layers[k];
    const VectorXd &input = k == 0 ? state_->x0 : layers[k - 1].a;
    // noalias skips Eigen's temporary for the product, which is allowed because z shares no
    // storage with w or the input.
    l.z.noalias() = l.w * input;
    l.z += l.b;
    l.a = l.z;
    activate(l.act, l.a);
  }
  Layer &last = layers.back();
  // The output gradient, 2 (y - t) / n, in the last layer's delta for now.
  last.delta = (2.0 / last.out) * (last.a - Eigen::Map<const VectorXd>(t, last.out));
  for (std::size_t k = layers.size(); k-- > 0;) {
    Layer &l = layers[k];
    // At the top layer g is l.delta itself; the cases below work element by element, so each value
    // is read before it is replaced.
    const VectorXd &g = k + 1 == layers.size() ? l.delta : layers[k + 1].input_gradient;
    switch (l.act) {
      case 0: l.delta.array() = g.array() * (1.0 - l.a.array()) * l.a.array(); break;
      case 1: l.delta.array() = g.array() * (l.z.array() > 0.0).cast<double>(); break;
      case 2: l.delta.array() = g.array() * (1.0 - l.a.array().square()); break;
      default: l.delta = g; break;
    }
    l.delta = l.delta.cwiseMax(-5.0).cwiseMin(5.0);
    l.step = lr * l.delta;
    l.b -= l.step;
    const VectorXd &input = k == 0 ? state_->x0 : layers[k - 1].a;
    // The weights change before input_gradient is formed, so the layer below gets its gradient
    // through the updated weights; swapping these steps changes the results.
    l.w.noalias() -= l.step * input.transpose();
    if (k == 0) break;
    l.input_gradient.noalias() = l.w.transpose() * l.delta;
  }
}

void EigenNetwork::forward_batch(const double *X, int count, double *Y) {
  std::vector<Layer> &layers = state_->layers;
  // Eigen stores by columns, so each row of X is seen as one column without a copy, and the final
  // copy writes whole columns out as rows of Y.
  const Eigen::Map<const MatrixXd> inputs(X, layers.front().in, count);
  for (std::size_t k = 0; k < layers.size(); ++k) {
    Layer &l = layers[k];
    l.batch.resize(l.out, count);  // allocates only when the batch size changes
    if (k == 0) l.batch.noalias() = l.w * inputs;
    else l.batch.noalias() = l.w * layers[k - 1].batch;
    l.batch.colwise() += l.b;
    activate(l.act, l.batch);
  }
  const Layer &last = layers.back();
  std::copy(last.batch.data(), last.batch.data() + static_cast<std::size_t>(last.out) * count, Y);
}
