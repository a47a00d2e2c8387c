#include "network.h"

#include <algorithm>
#include <cmath>

#include "kernels/kernel_sets.h"
#include "numerics/compensated_sum.h"

namespace tarvelo {

bool Network::add_layer(std::int64_t in, std::int64_t out, std::int32_t act) {
  if (in < 0 || out < 0) return false;
  if (!layers_.empty() && in != static_cast<std::int64_t>(layers_.back()->out())) return false;
  // Make room first so that nothing can fail after the layer has drawn its weights.
  layers_.reserve(layers_.size() + 1);
  auto layer = std::make_unique<DenseLayer>(static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(out), act);
  if (layers_.empty()) input_width_ = in;
  layers_.push_back(std::move(layer));
  output_width_ = out;
  widest_ = std::max({widest_, static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(out)});
  return true;
}

bool Network::accepts(std::int32_t n_in, std::int32_t n_out) const {
  return !layers_.empty() && n_in == input_width_ && n_out == output_width_;
}

const double *Network::run_forward(const double *x) {
  const double *v = x;
  for (auto &layer : layers_) v = layer->forward_pass(v);
  return v;
}

bool Network::forward(const double *x, std::int32_t n_in, double *y, std::int32_t n_out) {
  if (!accepts(n_in, n_out)) return false;
  const double *v = run_forward(x);
  std::copy(v, v + n_out, y);
  return true;
}

bool Network::train_one(const double *x, std::int32_t n_in, const double *t, std::int32_t n_out, double lr,
                        double *mse_out) {
  if (!accepts(n_in, n_out)) return false;
  if (gradient_.size() < widest_) {
    gradient_.resize(widest_);
    next_gradient_.resize(widest_);
  }
  const double *v = run_forward(x);
  const KernelSet &set = kernels();
  // The error of the prediction made before this step, and its gradient
  // 2 (y - t) / n; both read t before mse_out, which may point into it, is written.
  const double mse = mse_out != nullptr ? set.mean_squared_difference(v, t, n_out) : 0.0;
  const double n = static_cast<double>(n_out);
  double *g = gradient_.data();
  for (std::int32_t i = 0; i < n_out; ++i) g[i] = set.fma(2.0, v[i] - t[i], 0.0) / n;
  if (mse_out != nullptr) *mse_out = mse;
  double *next = next_gradient_.data();
  for (std::size_t l = layers_.size(); l-- > 0;) {
    // The first layer's input gradient goes nowhere, so it is not computed.
    layers_[l]->backward_pass(g, lr, l > 0 ? next : nullptr);
    std::swap(g, next);
  }
  return true;
}

bool Network::forward_batch(const double *X, std::int64_t count, std::int32_t n_in, double *Y, std::int32_t n_out) {
  if (!accepts(n_in, n_out)) return false;
  if (count <= 0) return true;
  const KernelSet &set = kernels();
  const std::size_t group = set.group_samples, lanes = set.batch_lanes;
  // Every buffer before the first output is written, so that running out
  // of memory writes nothing.
  const std::size_t part = widest_ * group;
  if (group_buffer_.size() < 3 * part) group_buffer_.resize(3 * part);
  const std::size_t samples = static_cast<std::size_t>(count), in = static_cast<std::size_t>(n_in),
                    out = static_cast<std::size_t>(n_out);
  for (std::size_t first = 0; first < samples; first += group) {
    const std::size_t live = std::min(group, samples - first);
    // The last group only as wide as its samples need, in whole lanes.
    const std::size_t stride = (live + lanes - 1) / lanes * lanes;
    // The group's inputs, feature-major, all read before any of its outputs
    // is written: when Y is X and n_out <= n_in, the group's outputs then end
    // no later than the next group's inputs begin.
    double *x = group_buffer_.data();
    const double *rows = X + first * in;
    for (std::size_t j = 0; j < in; ++j) {
      double *feature = x + j * stride;
      for (std::size_t s = 0; s < live; ++s) feature[s] = rows[s * in + j];
      for (std::size_t s = live; s < stride; ++s) feature[s] = 0.0;
    }
    // The three parts take turns: a layer's activations are the next
    // one's inputs, and the other two parts its scratch.
    double *z = x + part, *a = z + part;
    for (auto &layer : layers_) {
      const double *activations = layer->forward_group(x, stride, live, z, a);
      if (activations == z)
        std::swap(x, z);
      else
        std::swap(x, a);
    }
    double *outputs = Y + first * out;
    for (std::size_t s = 0; s < live; ++s)
      for (std::size_t i = 0; i < out; ++i) outputs[s * out + i] = x[i * stride + s];
  }
  return true;
}

bool Network::train_batch(const double *X, std::int64_t count, std::int32_t n_in, const double *T, std::int32_t n_out,
                          double lr, double *mean_mse_out) {
  if (!accepts(n_in, n_out)) return false;
  CompensatedSum sum;
  std::int64_t finite_errors = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    double m = 0.0;
    train_one(X + i * n_in, n_in, T + i * n_out, n_out, lr, &m);
    if (std::isfinite(m)) {
      neumaier_add(sum, m);
      ++finite_errors;
    }
  }
  if (mean_mse_out != nullptr)
    *mean_mse_out = finite_errors > 0 ? sum.value() / static_cast<double>(finite_errors) : 0.0;
  return true;
}

}  // namespace tarvelo
