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
  for (std::int64_t i = 0; i < count; ++i) forward(X + i * n_in, n_in, Y + i * n_out, n_out);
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
