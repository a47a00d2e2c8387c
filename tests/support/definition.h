// The engine's scalar definition written out here on row-major weights,
// with the exact software fma: what every kernel set must reproduce.
#pragma once

#include <cstddef>
#include <vector>

#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"

namespace test_support {

// Compensated sum of fma(w[m], x[m], 0) for m = 0 .. n-1 in order.
inline double reference_dot(const double *w, const double *x, std::size_t n) {
  tarvelo::CompensatedSum sum;
  for (std::size_t m = 0; m < n; ++m) tarvelo::neumaier_add(sum, tarvelo::fma_software(w[m], x[m], 0.0));
  return sum.value();
}

// The weight update, then the input gradient from the updated weights.
inline void reference_backward(std::vector<double> &w, const std::vector<double> &x, const std::vector<double> &delta,
                               std::size_t in, std::size_t out, double lr, std::vector<double> &input_gradient) {
  using tarvelo::fma_software;
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t j = 0; j < in; ++j)
      w[i * in + j] = fma_software(-lr, fma_software(delta[i], x[j], 0.0), w[i * in + j]);
  std::vector<tarvelo::CompensatedSum> sums(in);
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t j = 0; j < in; ++j) tarvelo::neumaier_add(sums[j], fma_software(w[i * in + j], delta[i], 0.0));
  input_gradient.resize(in);
  for (std::size_t j = 0; j < in; ++j) input_gradient[j] = sums[j].value();
}

// Compensated sum of fma(d, d, 0) with d = y[i] - t[i], divided by n.
inline double reference_mean_squared_difference(const double *y, const double *t, std::size_t n) {
  tarvelo::CompensatedSum sum;
  for (std::size_t i = 0; i < n; ++i) tarvelo::neumaier_add(sum, tarvelo::fma_software(y[i] - t[i], y[i] - t[i], 0.0));
  return sum.value() / static_cast<double>(n);
}

}  // namespace test_support
