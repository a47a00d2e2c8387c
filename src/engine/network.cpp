/*
 * Chains dense layers into a network that predicts and learns one sample at a time. add_layer
 * keeps neighbouring widths equal and records the outer two, which are checked before a caller's
 * array is read. Prediction and training share one pass through the layers in order; training then
 * sends the error's gradient back through them in reverse.
 */
#include "network.h"

#include <stdexcept>

#include "kernels.h"

namespace tarvelo {

double mse_compensated(const std::vector<double> &y, const std::vector<double> &t) {
  if (y.size() != t.size()) throw std::invalid_argument("MSE size mismatch");
  return engine_kernels().mean_squared_difference(y.data(), t.data(), y.size());
}

bool Network::add_layer(std::int64_t in, std::int64_t out, std::int32_t act) {
  if (in < 0 || out < 0) return false;
  if (!layers_.empty() && in != static_cast<std::int64_t>(layers_.back()->out())) return false;
  // Make room first so that nothing can fail after the layer has drawn its weights.
  layers_.reserve(layers_.size() + 1);
  // If this throws, the layers and both recorded widths are still unchanged.
  auto layer = std::make_unique<DenseLayer>(static_cast<std::uint64_t>(in),
                                            static_cast<std::uint64_t>(out), act);
  if (layers_.empty()) input_width_ = in;
  layers_.push_back(std::move(layer));
  output_width_ = out;
  return true;
}

// A network without layers accepts nothing, not even zero widths.
bool Network::accepts(std::int32_t n_in, std::int32_t n_out) const {
  return !layers_.empty() && n_in == input_width_ && n_out == output_width_;
}

std::vector<double> Network::run_forward(const double *x, std::int32_t n_in) {
  std::vector<double> v(x, x + n_in);
  for (auto &layer : layers_) v = layer->forward(v);
  return v;
}

bool Network::forward(const double *x, std::int32_t n_in, double *y, std::int32_t n_out) {
  if (!accepts(n_in, n_out)) return false;
  const std::vector<double> v = run_forward(x, n_in);
  for (std::int32_t i = 0; i < n_out; ++i) y[i] = v[i];
  return true;
}

bool Network::train_one(const double *x, std::int32_t n_in, const double *t, std::int32_t n_out,
                        double lr, double *mse_out) {
  if (!accepts(n_in, n_out)) return false;
  std::vector<double> v = run_forward(x, n_in);
  const std::vector<double> target(t, t + n_out);
  const double n = static_cast<double>(v.size());
  std::vector<double> g(v.size());
  // Derivative of the mean squared error by each output: with two outputs, v = 3 and target = 1
  // give 2 * 2 / 2 = 2.
  for (std::size_t i = 0; i < v.size(); ++i) g[i] = fused_multiply_add(2.0, v[i] - target[i], 0.0) / n;
  // The error of the prediction made before this step (v and target are copies).
  if (mse_out != nullptr) *mse_out = mse_compensated(v, target);
  // Each layer's result is the gradient the layer before it needs, hence last to first.
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) g = (*layer)->backward(g, lr);
  return true;
}

}  // namespace tarvelo
