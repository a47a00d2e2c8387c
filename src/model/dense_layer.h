// A fully connected layer: weights, biases, and the caches of its last
// forward pass that the backward pass reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "kernels/sample_groups.h"

namespace tarvelo {

// Memory on 64-byte boundaries: a panel's eight weights of one input are
// then one cache line, which the vector kernels load whole.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U> &) {}
  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T *p, std::size_t) { ::operator delete(p, kAlignment); }
  friend bool operator==(const CacheLineAllocator &, const CacheLineAllocator &) { return true; }
  friend bool operator!=(const CacheLineAllocator &, const CacheLineAllocator &) { return false; }
};

// The weight matrix, `rows` = outputs by `cols` = inputs, stored in the
// kernels' panels of rows (kernels/kernel_sets.h), the last panel padded.
struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double, CacheLineAllocator<double>> data;
};

class DenseLayer {
 public:
  // Allocates and initialises the weights from the calling thread's
  // generator (in * out draws, none when allocation fails). Throws
  // std::length_error when in * out does not fit in memory's address range
  // and std::bad_alloc when memory runs out.
  DenseLayer(std::uint64_t in, std::uint64_t out, std::int32_t act);

  // One forward pass over `in` doubles; caches input, pre-activations and
  // activations and returns the activations (`out` doubles, valid until the
  // next pass). The first pass allocates the caches; later ones allocate
  // nothing.
  const double *forward_pass(const double *input);

  // The forward pass of a group of samples stored feature-major
  // (kernels/sample_groups.h), by the kernel set's matmat: writes the
  // pre-activations to z (`out` rows of the group's stride) and the
  // activations to a, unless they are z's values (a linear layer), and
  // returns where they are. Each sample's bits are forward_pass's. The
  // padding lanes of x must be readable; theirs of the results mean
  // nothing. Touches neither the caches nor anything else of the layer.
  const double *forward_group(const double *x, SampleGroup group, double *z, double *a) const;

  // Turns the gradient of the loss with respect to this layer's outputs
  // (`out` doubles) into an immediate SGD update of weights and biases, and
  // writes the gradient with respect to its inputs, computed from the
  // updated weights, to input_gradient (`in` doubles) unless it is null.
  // Needs a preceding forward pass; allocates nothing.
  void backward_pass(const double *output_gradient, double lr, double *input_gradient);

  // backward_pass without an input gradient, then forward_pass on
  // next_input (`in` doubles), in one pass over the weights; the same bits
  // as the two calls. Training's first layer takes it between samples.
  const double *backward_then_forward(const double *output_gradient, double lr, const double *next_input);

  std::uint64_t in() const { return in_; }
  std::uint64_t out() const { return out_; }

  // Weights as the host sees them: row-major by output, in * out doubles.
  void read_weights(double *row_major) const;
  void write_weights(const double *row_major);

  const std::vector<double> &biases() const { return b_; }
  double *mutable_biases() { return b_.data(); }

 private:
  void activate_outputs();
  void update_deltas_and_biases(const double *output_gradient, double lr);

  std::uint64_t in_;
  std::uint64_t out_;
  Matrix W_;
  std::vector<double> b_;
  std::int32_t act_;
  std::vector<double> x_;
  std::vector<double> z_;  // padded to whole panels, as the kernels write it
  std::vector<double> a_;
  std::vector<double> delta_;  // the backward pass's clipped deltas, padded with zeros
};

}  // namespace tarvelo
