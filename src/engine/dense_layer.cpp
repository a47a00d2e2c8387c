#include "dense_layer.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "activation.h"
#include "kernels.h"

namespace tarvelo {
namespace {

std::uint64_t checked_weight_count(std::uint64_t in, std::uint64_t out) {
  const std::uint64_t limit = std::vector<double>().max_size();
  if (in != 0 && out > limit / in) throw std::length_error("Dense layer: too large");
  if (out > limit) throw std::length_error("Dense layer: too large");
  return in * out;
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
  const double scale = std::sqrt(gain / fan);
  for (double &weight : W_.data) {
    const int r = crt_rand15();
    weight = ((r / 32767.0) * 2 - 1) * scale;
  }
}

std::vector<double> DenseLayer::forward(const std::vector<double> &input) {
  if (input.size() != in_) throw std::invalid_argument("Dense forward: bad input size");
  if (&input != &x_) x_ = input;
  z_.assign(out_, 0.0);
  a_.assign(out_, 0.0);
  const EngineKernels &kernels = engine_kernels();
  const double *row = W_.data.data();
  for (std::uint64_t i = 0; i < out_; ++i, row += in_) {
    z_[i] = kernels.dot(row, x_.data(), in_) + b_[i];
    a_[i] = activate(act_, z_[i]);
  }
  return a_;
}

std::vector<double> DenseLayer::backward(const std::vector<double> &output_gradient, double lr) {
  std::vector<double> delta(out_);
  for (std::uint64_t i = 0; i < out_; ++i)
    delta[i] = clip_delta(activation_derivative(act_, z_[i], a_[i]) * output_gradient[i]);

  const EngineKernels &kernels = engine_kernels();
  double *row = W_.data.data();
  for (std::uint64_t i = 0; i < out_; ++i, row += in_) {
    b_[i] = b_[i] - lr * delta[i];
    kernels.sgd_row_update(row, x_.data(), in_, delta[i], lr);
  }

  // Gradient for the inputs, from the weights just updated.
  std::vector<CompensatedSum> gin(in_);
  row = W_.data.data();
  for (std::uint64_t i = 0; i < out_; ++i, row += in_)
    kernels.accumulate_input_gradient(gin.data(), row, in_, delta[i]);

  std::vector<double> input_gradient(in_);
  for (std::uint64_t j = 0; j < in_; ++j) input_gradient[j] = gin[j].value();
  return input_gradient;
}

}  // namespace tarvelo
