// The benchmark's yardstick: the same network, forward pass and one-sample
// SGD step written as plain loops, with ordinary (not compensated) sums in
// row-major order. It is compiled with -O3 -march=native.
#pragma once

#include <cstdint>
#include <vector>

class PlainNetwork {
 public:
  // Activation codes as Tarvelo's: 0 sigmoid, 1 relu, 2 tanh, 3 linear.
  PlainNetwork(const std::vector<int> &widths, const std::vector<int> &activations, std::uint64_t seed);
  void forward(const double *x, double *y);
  void train(const double *x, const double *t, double lr);

 private:
  struct Layer {
    int in, out, act;
    std::vector<double> w, b, x, z, a, delta;
  };
  const double *run(const double *x);
  std::vector<Layer> layers_;
  std::vector<double> gradient_, next_gradient_;
};
