// A batch's samples in the groups the kernel set's matmat takes: a group's
// values feature-major (feature j's values for the group's samples
// adjacent), each feature's row padded to whole lanes.
#pragma once

#include <cstddef>

#include "kernel_sets.h"

namespace tarvelo {

// `count` samples, each feature's values `stride` apart: count rounded up
// to whole lanes of the set's matmat.
struct SampleGroup {
  std::size_t count;
  std::size_t stride;
};

// The group of `count` samples (at most the set's group_samples): the last
// group of a batch only as wide as its samples need, in whole lanes.
inline SampleGroup sample_group(const KernelSet &set, std::size_t count) {
  const std::size_t lanes = set.batch_lanes;
  return {count, (count + lanes - 1) / lanes * lanes};
}

// The group's samples of `width` values each, one after the other at
// `samples`, into x feature-major, the padding lanes zero.
inline void gather_features(const double *samples, std::size_t width, SampleGroup group, double *x) {
  for (std::size_t j = 0; j < width; ++j) {
    double *feature = x + j * group.stride;
    for (std::size_t s = 0; s < group.count; ++s) feature[s] = samples[s * width + j];
    for (std::size_t s = group.count; s < group.stride; ++s) feature[s] = 0.0;
  }
}

// The group's `width` features from x, feature-major, back into its samples
// one after the other at `samples`.
inline void scatter_samples(const double *x, std::size_t width, SampleGroup group, double *samples) {
  for (std::size_t s = 0; s < group.count; ++s)
    for (std::size_t i = 0; i < width; ++i) samples[s * width + i] = x[i * group.stride + s];
}

}  // namespace tarvelo
