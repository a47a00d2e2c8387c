/*
 * Runs and trains a fully connected network with scalar loops over row-major weights. Both public
 * calls go through run, which leaves each layer's input, z and output in the layer; train then
 * walks the layers backward and needs those values from the same sample. Two scratch buffers carry
 * the gradient from layer to layer. At least two widths are needed, as both calls read the last
 * layer.
 */
#include "plain_network.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

double activate(int act, double z) {
  switch (act) {
    case 0: return 1.0 / (1.0 + std::exp(-z));
    case 1: return z > 0 ? z : 0.0;
    case 2: return std::tanh(z);
    default: return z;
  }
}

double derivative(int act, double z, double a) {
  switch (act) {
    case 0: return (1.0 - a) * a;
    case 1: return z > 0 ? 1.0 : 0.0;
    case 2: return 1.0 - a * a;
    default: return 1.0;
  }
}

}  // namespace

PlainNetwork::PlainNetwork(const std::vector<int> &widths, const std::vector<int> &activations,
                           std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::size_t widest = 0;
  for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
    Layer layer{widths[l], widths[l + 1], activations[l], {}, {}, {}, {}, {}, {}};
    const double scale = std::sqrt((layer.act == 1 ? 2.0 : 1.0) / layer.in);
    std::uniform_real_distribution<double> weight(-scale, scale);
    layer.w.resize(static_cast<std::size_t>(layer.in) * layer.out);
    for (double &w : layer.w) w = weight(engine);
    layer.b.assign(layer.out, 0.0);
    layer.x.resize(layer.in);
    layer.z.resize(layer.out);
    layer.a.resize(layer.out);
    layer.delta.resize(layer.out);
    // Either buffer may hold the gradient for a layer's outputs or its inputs, so both get the
    // largest width: 16 for a 4-16-1 network.
    widest = std::max({widest, static_cast<std::size_t>(layer.in), static_cast<std::size_t>(layer.out)});
    layers_.push_back(std::move(layer));
  }
  gradient_.resize(widest);
  next_gradient_.resize(widest);
}

// The result points into the last layer's a, so the next run overwrites it.
const double *PlainNetwork::run(const double *x) {
  const double *v = x;
  for (Layer &l : layers_) {
    std::copy(v, v + l.in, l.x.begin());
    for (int i = 0; i < l.out; ++i) {
      const double *w = &l.w[static_cast<std::size_t>(i) * l.in];
      double sum = 0.0;
      for (int j = 0; j < l.in; ++j) sum += w[j] * l.x[j];
      l.z[i] = sum + l.b[i];
      l.a[i] = activate(l.act, l.z[i]);
    }
    v = l.a.data();
  }
  return v;
}

void PlainNetwork::forward(const double *x, double *y) {
  const double *v = run(x);
  std::copy(v, v + layers_.back().out, y);
}

void PlainNetwork::train(const double *x, const double *t, double lr) {
  const double *v = run(x);
  const int n = layers_.back().out;
  double *g = gradient_.data(), *next = next_gradient_.data();
  for (int i = 0; i < n; ++i) g[i] = 2.0 * (v[i] - t[i]) / n;
  for (std::size_t k = layers_.size(); k-- > 0;) {
    Layer &l = layers_[k];
    for (int i = 0; i < l.out; ++i) {
      // With tanh, a = 0.5 and g = 8, the product 0.75 * 8 = 6 is cut to 5, and that bounded value
      // drives the bias, the weights and the gradient passed down.
      l.delta[i] = std::clamp(derivative(l.act, l.z[i], l.a[i]) * g[i], -5.0, 5.0);
      l.b[i] -= lr * l.delta[i];
      double *w = &l.w[static_cast<std::size_t>(i) * l.in];
      for (int j = 0; j < l.in; ++j) w[j] -= lr * l.delta[i] * l.x[j];
    }
    if (k == 0) break;
    std::fill(next, next + l.in, 0.0);
    // The weights read here already include this step's update, as in EigenNetwork.
    for (int i = 0; i < l.out; ++i) {
      const double *w = &l.w[static_cast<std::size_t>(i) * l.in];
      for (int j = 0; j < l.in; ++j) next[j] += w[j] * l.delta[i];
    }
    // Trades only the local pointers; next then holds old values, which is why it is zeroed before
    // each accumulation.
    std::swap(g, next);
  }
}
