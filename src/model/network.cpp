#include "network.h"

#include <algorithm>
#include <cmath>

#include "kernels/kernel_sets.h"
#include "kernels/sample_groups.h"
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

const double *Network::run_forward(const double *x) { return forward_after_first(layers_.front()->forward_pass(x)); }

const double *Network::forward_after_first(const double *v) {
  for (std::size_t l = 1; l < layers_.size(); ++l) v = layers_[l]->forward_pass(v);
  return v;
}

bool Network::forward(const double *x, std::int32_t n_in, double *y, std::int32_t n_out) {
  if (!accepts(n_in, n_out)) return false;
  const double *v = run_forward(x);
  std::copy(v, v + n_out, y);
  return true;
}

void Network::reserve_gradients() {
  if (gradient_.size() < widest_) {
    gradient_.resize(widest_);
    next_gradient_.resize(widest_);
  }
}

const double *Network::backward_to_first_layer(const double *v, const double *t, std::int32_t n_out, double lr,
                                               double *mse_out) {
  const KernelSet &set = kernels();
  // The error of the prediction made before this step, and its gradient
  // 2 (y - t) / n; both read t before mse_out, which may point into it, is written.
  const double mse = mse_out != nullptr ? set.mean_squared_difference(v, t, n_out) : 0.0;
  const double n = static_cast<double>(n_out);
  double *g = gradient_.data();
  for (std::int32_t i = 0; i < n_out; ++i) g[i] = set.fma(2.0, v[i] - t[i], 0.0) / n;
  if (mse_out != nullptr) *mse_out = mse;
  double *next = next_gradient_.data();
  for (std::size_t l = layers_.size(); l-- > 1;) {
    layers_[l]->backward_pass(g, lr, next);
    std::swap(g, next);
  }
  return g;
}

bool Network::train_one(const double *x, std::int32_t n_in, const double *t, std::int32_t n_out, double lr,
                        double *mse_out) {
  if (!accepts(n_in, n_out)) return false;
  reserve_gradients();
  const double *v = run_forward(x);
  // The first layer's input gradient goes nowhere, so it is not computed.
  layers_.front()->backward_pass(backward_to_first_layer(v, t, n_out, lr, mse_out), lr, nullptr);
  return true;
}

bool Network::forward_batch(const double *X, std::int64_t count, std::int32_t n_in, double *Y, std::int32_t n_out) {
  if (!accepts(n_in, n_out)) return false;
  if (count <= 0) return true;
  const KernelSet &set = kernels();
  const std::size_t group_samples = set.group_samples;
  // Every buffer before the first output is written, so that running out
  // of memory writes nothing.
  const std::size_t part = widest_ * group_samples;
  if (group_buffer_.size() < 3 * part) group_buffer_.resize(3 * part);
  const std::size_t samples = static_cast<std::size_t>(count), in = static_cast<std::size_t>(n_in),
                    out = static_cast<std::size_t>(n_out);
  for (std::size_t first = 0; first < samples; first += group_samples) {
    const SampleGroup group = sample_group(set, std::min(group_samples, samples - first));
    // The group's inputs, all read before any of its outputs is written:
    // when Y is X and n_out <= n_in, the group's outputs then end no later
    // than the next group's inputs begin.
    double *x = group_buffer_.data();
    gather_features(X + first * in, in, group, x);
    // The three parts take turns: a layer's activations are the next
    // one's inputs, and the other two parts its scratch.
    double *z = x + part, *a = z + part;
    for (auto &layer : layers_) {
      const double *activations = layer->forward_group(x, group, z, a);
      if (activations == z)
        std::swap(x, z);
      else
        std::swap(x, a);
    }
    scatter_samples(x, out, group, Y + first * out);
  }
  return true;
}

bool Network::train_batch(const double *X, std::int64_t count, std::int32_t n_in, const double *T, std::int32_t n_out,
                          double lr, double *mean_mse_out) {
  if (!accepts(n_in, n_out)) return false;
  CompensatedSum sum;
  std::int64_t finite_errors = 0;
  if (count > 0) {
    reserve_gradients();
    // train_one row after row, except that the first layer's update and the
    // next row's pass through it share one pass over its weights.
    const double *v = run_forward(X);
    for (std::int64_t i = 0; i < count; ++i) {
      double m = 0.0;
      const double *g = backward_to_first_layer(v, T + i * n_out, n_out, lr, &m);
      if (i + 1 < count) {
        v = forward_after_first(layers_.front()->backward_then_forward(g, lr, X + (i + 1) * n_in));
      } else {
        layers_.front()->backward_pass(g, lr, nullptr);
      }
      if (std::isfinite(m)) {
        neumaier_add(sum, m);
        ++finite_errors;
      }
    }
  }
  if (mean_mse_out != nullptr)
    *mean_mse_out = finite_errors > 0 ? sum.value() / static_cast<double>(finite_errors) : 0.0;
  return true;
}

}  // namespace tarvelo
