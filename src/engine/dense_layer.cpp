/*
 * Runs one fully connected layer forward and backward, and starts its weights from the calling
 * thread's generator. Weights sit in padded panels addressed by panel_index, while read_weights
 * and write_weights exchange them in row-major order. A forward pass leaves its input,
 * pre-activations and activations in the layer, and the backward pass reads them, so it must
 * follow the forward pass it belongs to.
 */
#include "dense_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "activation.h"
#include "kernel_sets.h"
#include "kernels.h"

namespace tarvelo {
namespace {

// Entries of the padded weight panels; throws when they cannot be addressed.
std::uint64_t checked_weight_count(std::uint64_t in, std::uint64_t out) {
  // Bounding out first keeps the rounding up to padded rows from wrapping, and dividing the limit
  // by in tests the product without overflowing it.
  const std::uint64_t limit = std::vector<double>().max_size();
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

}  // namespace

DenseLayer::DenseLayer(std::uint64_t in, std::uint64_t out, std::int32_t act)
    : in_(in), out_(out), b_(), act_(act) {
  const std::uint64_t count = checked_weight_count(in, out);
  W_.rows = out;
  W_.cols = in;
  W_.data.assign(count, 0.0);
  b_.assign(out, 0.0);

  const double fan = static_cast<double>(in > 0 ? in : 1);
  const double gain = act == 1 ? 2.0 : 1.0;
  // With 8 inputs and act 1 this is sqrt(2 / 8) = 0.5, so draws of 0 and 32767 give weights -0.5
  // and 0.5.
  const double scale = std::sqrt(gain / fan);
  for (std::uint64_t i = 0; i < out; ++i) {
    for (std::uint64_t j = 0; j < in; ++j) {
      // Draws go row by row whatever the panel layout, so a given generator state fixes the weight
      // at each (i, j).
      const int r = crt_rand15();
      W_.data[panel_index(i, j, in)] = ((r / 32767.0) * 2 - 1) * scale;
    }
  }
}

const double *DenseLayer::forward_pass(const double *input) {
  if (x_.size() != in_ || z_.size() != padded_rows(out_) || a_.size() != out_) {
    x_.resize(in_);
    z_.resize(padded_rows(out_));
    a_.resize(out_);
  }
  if (input != x_.data()) std::copy(input, input + in_, x_.begin());
  kernels().matvec(W_.data.data(), x_.data(), in_, out_, z_.data());
  for (std::uint64_t i = 0; i < out_; ++i) {
    z_[i] = z_[i] + b_[i];
    a_[i] = activate(act_, z_[i]);
  }
  return a_.data();
}

void DenseLayer::backward_pass(const double *output_gradient, double lr, double *input_gradient) {
  // The loop below writes only the first out_ entries, so any padding keeps the zeros set here.
  if (delta_.size() != padded_rows(out_)) delta_.assign(padded_rows(out_), 0.0);
  for (std::uint64_t i = 0; i < out_; ++i) {
    // Clipping precedes the updates: derivative 0.5 times gradient 20 gives 5, not 10, and with lr
    // 0.1 the bias falls by 0.5.
    delta_[i] = clip_delta(activation_derivative(act_, z_[i], a_[i]) * output_gradient[i]);
    b_[i] = b_[i] - lr * delta_[i];
  }
  kernels().backward(W_.data.data(), x_.data(), delta_.data(), in_, out_, lr, input_gradient);
}

std::vector<double> DenseLayer::forward(const std::vector<double> &input) {
  if (input.size() != in_) throw std::invalid_argument("Dense forward: bad input size");
  const double *a = forward_pass(input.data());
  return std::vector<double>(a, a + out_);
}

std::vector<double> DenseLayer::backward(const std::vector<double> &output_gradient, double lr) {
  std::vector<double> input_gradient(in_);
  backward_pass(output_gradient.data(), lr, input_gradient.data());
  return input_gradient;
}

void DenseLayer::read_weights(double *row_major) const {
  for (std::uint64_t i = 0; i < out_; ++i)
    for (std::uint64_t j = 0; j < in_; ++j) row_major[i * in_ + j] = W_.data[panel_index(i, j, in_)];
}

void DenseLayer::write_weights(const double *row_major) {
  for (std::uint64_t i = 0; i < out_; ++i)
    for (std::uint64_t j = 0; j < in_; ++j) W_.data[panel_index(i, j, in_)] = row_major[i * in_ + j];
}

std::vector<double> DenseLayer::weights() const {
  std::vector<double> row_major(in_ * out_);
  read_weights(row_major.data());
  return row_major;
}

double DenseLayer::weight(std::uint64_t row, std::uint64_t col) const { return W_.data[panel_index(row, col, in_)]; }

void DenseLayer::set_weight(std::uint64_t row, std::uint64_t col, double w) { W_.data[panel_index(row, col, in_)] = w; }

}  // namespace tarvelo
