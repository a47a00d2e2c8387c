// A dense layer's passes and weights on arrays, for tests: what the
// engine's own callers do with pointers, written out on std::vector.
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense_layer.h"

namespace test_support {

// The weights row-major by output, in * out doubles.
inline std::vector<double> weights_of(const tarvelo::DenseLayer &layer) {
  std::vector<double> row_major(layer.in() * layer.out());
  layer.read_weights(row_major.data());
  return row_major;
}

inline void set_weight(tarvelo::DenseLayer &layer, std::uint64_t row, std::uint64_t col, double w) {
  std::vector<double> row_major = weights_of(layer);
  row_major[row * layer.in() + col] = w;
  layer.write_weights(row_major.data());
}

// forward_pass on `in` doubles; the activations.
inline std::vector<double> forward(tarvelo::DenseLayer &layer, const std::vector<double> &input) {
  const double *a = layer.forward_pass(input.data());
  return std::vector<double>(a, a + layer.out());
}

// backward_pass after a forward pass; the gradient with respect to the inputs.
inline std::vector<double> backward(tarvelo::DenseLayer &layer, const std::vector<double> &output_gradient, double lr) {
  std::vector<double> input_gradient(layer.in());
  layer.backward_pass(output_gradient.data(), lr, input_gradient.data());
  return input_gradient;
}

}  // namespace test_support
