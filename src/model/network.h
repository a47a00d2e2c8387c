// A chain of dense layers with forward inference and one-sample training.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dense_layer.h"

namespace tarvelo {

class Network {
 public:
  // Appends a layer. Returns false, with nothing changed, when the network
  // has layers and `in` differs from the last layer's `out`, or when a width
  // is negative. Throws (std::length_error, std::bad_alloc) when the layer
  // cannot be allocated; the network is then unchanged and the generator
  // untouched.
  bool add_layer(std::int64_t in, std::int64_t out, std::int32_t act);

  // Reads n_in doubles from x, writes n_out doubles to y. Returns false,
  // writing nothing, on a width mismatch or when there are no layers.
  bool forward(const double *x, std::int32_t n_in, double *y, std::int32_t n_out);

  // One SGD step on the sample (x, t). Writes the sample's error before the
  // step to *mse_out when mse_out is not null. Returns false, changing
  // nothing, on a width mismatch or when there are no layers.
  //
  // forward and train_one allocate only on their first call after a layer
  // was added (the layers' caches and the gradient buffers); they may throw
  // std::bad_alloc then.
  bool train_one(const double *x, std::int32_t n_in, const double *t, std::int32_t n_out, double lr, double *mse_out);

  // forward for `count` rows of X (n_in doubles each) into the rows of Y
  // (n_out each), with forward's bits, taken in groups of samples so that
  // each weight is read once per group. Y may be X when n_out <= n_in. The
  // first call after a layer was added (or after the kernel set changed)
  // allocates the group's buffers, before writing anything, and may throw
  // std::bad_alloc then; later calls allocate nothing. Leaves the layers'
  // single-sample caches as they were.
  bool forward_batch(const double *X, std::int64_t count, std::int32_t n_in, double *Y, std::int32_t n_out);

  // train_one for `count` rows of X and T in order. Writes the mean of the
  // rows' finite errors, summed with compensation, to *mean_mse_out when it
  // is not null (0.0 when no error is finite). Both return false, changing
  // nothing, on a width mismatch or when there are no layers; a count of 0
  // or less trains nothing (the mean is then 0.0).
  bool train_batch(const double *X, std::int64_t count, std::int32_t n_in, const double *T, std::int32_t n_out,
                   double lr, double *mean_mse_out);

  std::int64_t input_width() const { return input_width_; }
  std::int64_t output_width() const { return output_width_; }
  std::size_t layer_count() const { return layers_.size(); }
  DenseLayer &layer(std::size_t index) { return *layers_[index]; }

 private:
  bool accepts(std::int32_t n_in, std::int32_t n_out) const;
  const double *run_forward(const double *x);
  // The forward pass of every layer after the first, from its outputs.
  const double *forward_after_first(const double *v);
  // Sizes the gradient buffers (the first training step allocates them).
  void reserve_gradients();
  // The error of the prediction v for target t, to *mse_out when it is not
  // null, and the backward pass of every layer but the first; returns the
  // gradient the first layer's backward pass takes.
  const double *backward_to_first_layer(const double *v, const double *t, std::int32_t n_out, double lr,
                                        double *mse_out);

  std::vector<std::unique_ptr<DenseLayer>> layers_;
  std::int64_t input_width_ = 0;
  std::int64_t output_width_ = 0;
  // The gradients passed between layers in a backward pass, each as wide
  // as the widest layer.
  std::uint64_t widest_ = 0;
  std::vector<double> gradient_;
  std::vector<double> next_gradient_;
  // forward_batch's group of samples, feature-major, in three parts: a
  // layer's inputs, its pre-activations and its activations, each widest_
  // rows of the kernel set's group_samples; grown, never shrunk.
  std::vector<double, CacheLineAllocator<double>> group_buffer_;
};

}  // namespace tarvelo
