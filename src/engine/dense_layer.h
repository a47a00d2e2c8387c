// A fully connected layer: weights, biases, and the caches of its last
// forward pass that the backward pass reads.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvelo {

struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> data;  // row-major, rows * cols entries
};

class DenseLayer {
 public:
  // Allocates and initialises the weights from the calling thread's
  // generator (in * out draws, none when allocation fails). Throws
  // std::length_error when in * out does not fit in memory's address range
  // and std::bad_alloc when memory runs out.
  DenseLayer(std::uint64_t in, std::uint64_t out, std::int32_t act);

  // One forward pass; caches input, pre-activations and activations and
  // returns the activations. Throws std::invalid_argument
  // ("Dense forward: bad input size") unless input has `in` entries.
  std::vector<double> forward(const std::vector<double> &input);

  // Turns the gradient of the loss with respect to this layer's outputs
  // (`out` entries) into an immediate SGD update of weights and biases, and
  // returns the gradient with respect to its inputs, computed from the
  // updated weights. Needs a preceding forward pass.
  std::vector<double> backward(const std::vector<double> &output_gradient, double lr);

  std::uint64_t in() const { return in_; }
  std::uint64_t out() const { return out_; }
  std::int32_t activation() const { return act_; }
  const std::vector<double> &weights() const { return W_.data; }
  const std::vector<double> &biases() const { return b_; }
  double *mutable_weights() { return W_.data.data(); }
  double *mutable_biases() { return b_.data(); }

 private:
  std::uint64_t in_;
  std::uint64_t out_;
  Matrix W_;
  std::vector<double> b_;
  std::int32_t act_;
  std::vector<double> x_;
  std::vector<double> z_;
  std::vector<double> a_;
};

}  // namespace tarvelo
