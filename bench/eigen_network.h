// A peer written with Eigen 3 as a performance-minded engineer would: the
// same network and one-sample SGD step as Tarvelo's (and PlainNetwork's),
// training as a matrix-vector product per layer and sample, inference as
// one matrix-matrix product per layer over the whole batch. Eigen's own
// (non-compensated) sums; compiled with -O3 -march=native. The header keeps
// Eigen out of the files that include it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class EigenNetwork {
 public:
  // Activation codes as Tarvelo's: 0 sigmoid, 1 relu, 2 tanh, 3 linear.
  EigenNetwork(const std::vector<int> &widths, const std::vector<int> &activations, std::uint64_t seed);
  ~EigenNetwork();
  EigenNetwork(const EigenNetwork &) = delete;
  EigenNetwork &operator=(const EigenNetwork &) = delete;

  // One SGD step on one sample: x has widths.front() values, t widths.back().
  void train(const double *x, const double *t, double lr);
  // Y (count rows of widths.back()) = the network's outputs for X (count
  // rows of widths.front()), row after row as in Tarvelo's batch calls.
  void forward_batch(const double *X, int count, double *Y);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
