#include "dense_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "activation.h"
#include "kernels/kernel_sets.h"
#include "numerics/weight_generator.h"

namespace tarvelo {
namespace {

// Entries of the padded weight panels; throws when they cannot be addressed.
std::uint64_t checked_weight_count(std::uint64_t in, std::uint64_t out) {
  const std::uint64_t limit = decltype(Matrix::data)().max_size();
  if (out > limit) throw std::length_error("Dense layer: too large");
  const std::uint64_t rows = padded_rows(out);
  if (in != 0 && rows > limit / in) throw std::length_error("Dense layer: too large");
  return in * rows;
}

double clip_delta(double d) {
  if (d > 5.0) return 5.0;
  if (d < -5.0) return -5.0;
  return d;  // NaN stays NaN
}

// The activations of n pre-activations, one loop per activation so that
// each loop has no switch inside and the compiler can vectorise the cheap
// ones; exp and tanh take the kernel set's vector forms. Each gives
// activate()'s bits, element by element, so a single sample's outputs and
// a group's stored feature-major come out the same. An activation without
// a specialisation here runs its ActivationKernel in this plain loop.
template <std::int32_t kAct>
void activate_all(const double *z, double *a, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) a[i] = ActivationKernel<kAct>::value(z[i]);
}

// stable_sigmoid over a layer: e^-|z| first, for all outputs at once, in
// the kernel set's vectors.
void sigmoid_all(const double *z, double *a, std::uint64_t n) { kernels().logistic_many(z, a, n); }

template <>
void activate_all<kSigmoid>(const double *z, double *a, std::uint64_t n) {
  sigmoid_all(z, a, n);
}

template <>
void activate_all<kBipolarSigmoid>(const double *z, double *a, std::uint64_t n) {
  sigmoid_all(z, a, n);
  for (std::uint64_t i = 0; i < n; ++i) a[i] = (a[i] + a[i]) - 1.0;
}

template <>
void activate_all<kTanh>(const double *z, double *a, std::uint64_t n) {
  kernels().tanh_many(z, a, n);
}

void activate_all(std::int32_t act, const double *z, double *a, std::uint64_t n) {
  with_activation(act, [&](auto kind) { activate_all<decltype(kind)::value>(z, a, n); });
}

template <std::int32_t kAct>
void deltas_and_bias_update(const double *output_gradient, const double *z, const double *a, double lr, double *delta,
                            double *b, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    delta[i] = clip_delta(ActivationKernel<kAct>::derivative(z[i], a[i]) * output_gradient[i]);
    b[i] = b[i] - lr * delta[i];
  }
}

}  // namespace

DenseLayer::DenseLayer(std::uint64_t in, std::uint64_t out, std::int32_t act) : in_(in), out_(out), b_(), act_(act) {
  const std::uint64_t count = checked_weight_count(in, out);
  W_.rows = out;
  W_.cols = in;
  W_.data.assign(count, 0.0);
  b_.assign(out, 0.0);

  const double fan = static_cast<double>(in > 0 ? in : 1);
  const double gain = kActivationFacts[normalized_activation(act)].gain;
  const double scale = std::sqrt(gain / fan);
  for (std::uint64_t i = 0; i < out; ++i) {
    for (std::uint64_t j = 0; j < in; ++j) {
      const int r = crt_rand15();
      W_.data[panel_index(i, j, in)] = ((r / 32767.0) * 2 - 1) * scale;
    }
  }
}

const double *DenseLayer::forward_pass(const double *input) {
  // The first pass allocates every cache, the backward pass's too, so that
  // a training step cannot run out of memory once it has changed a weight.
  if (x_.size() != in_ || z_.size() != padded_rows(out_) || a_.size() != out_ || delta_.size() != padded_rows(out_)) {
    x_.resize(in_);
    z_.resize(padded_rows(out_));
    a_.resize(out_);
    delta_.assign(padded_rows(out_), 0.0);
  }
  if (input != x_.data()) std::copy(input, input + in_, x_.begin());
  kernels().matvec(W_.data.data(), b_.data(), x_.data(), in_, out_, z_.data());
  activate_outputs();
  return a_.data();
}

void DenseLayer::activate_outputs() { activate_all(act_, z_.data(), a_.data(), out_); }

const double *DenseLayer::forward_group(const double *x, SampleGroup group, double *z, double *a) const {
  kernels().matmat(W_.data.data(), b_.data(), x, in_, out_, group.stride, group.count, z);
  // Linear outputs are the pre-activations themselves.
  if (normalized_activation(act_) == kLinear) return z;
  // Whole rows, padding lanes too: one call over the group, and the
  // padding's values are never read back.
  activate_all(act_, z, a, out_ * group.stride);
  return a;
}

void DenseLayer::update_deltas_and_biases(const double *output_gradient, double lr) {
  const double *g = output_gradient, *z = z_.data(), *a = a_.data();
  double *delta = delta_.data(), *b = b_.data();
  with_activation(act_, [&](auto kind) { deltas_and_bias_update<decltype(kind)::value>(g, z, a, lr, delta, b, out_); });
}

void DenseLayer::backward_pass(const double *output_gradient, double lr, double *input_gradient) {
  update_deltas_and_biases(output_gradient, lr);
  kernels().backward(W_.data.data(), x_.data(), delta_.data(), in_, out_, lr, input_gradient);
}

const double *DenseLayer::backward_then_forward(const double *output_gradient, double lr, const double *next_input) {
  update_deltas_and_biases(output_gradient, lr);
  // The kernel reads this sample's input from x_ and the next one's from
  // where it lies; only then does the next one take x_'s place.
  kernels().update_then_matvec(W_.data.data(), x_.data(), delta_.data(), in_, out_, lr, b_.data(), next_input,
                               z_.data());
  std::copy(next_input, next_input + in_, x_.begin());
  activate_outputs();
  return a_.data();
}

void DenseLayer::read_weights(double *row_major) const {
  for (std::uint64_t i = 0; i < out_; ++i)
    for (std::uint64_t j = 0; j < in_; ++j) row_major[i * in_ + j] = W_.data[panel_index(i, j, in_)];
}

void DenseLayer::write_weights(const double *row_major) {
  for (std::uint64_t i = 0; i < out_; ++i)
    for (std::uint64_t j = 0; j < in_; ++j) W_.data[panel_index(i, j, in_)] = row_major[i * in_ + j];
}

}  // namespace tarvelo
