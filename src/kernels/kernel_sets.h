// The engine's inner loops, in sets compiled for different instruction
// sets. Every set gives the same bits as the scalar definition
// (kernel_loops.inc) for every input; the fastest one this machine can run
// is chosen once, when the library is loaded.
//
// Weights live in panels of kPanelRows output rows: within a panel, the
// weights of one input j for those rows are adjacent, so one vector holds
// the same input's weight for several rows. The last panel is padded with
// rows whose values are never read back.
#pragma once

#include <cstddef>
#include <vector>

#include "numerics/elementary_functions.h"
#include "platform/cpu_features.h"

namespace tarvelo {

constexpr std::size_t kPanelRows = 8;

inline std::size_t panel_count(std::size_t rows) { return (rows + kPanelRows - 1) / kPanelRows; }
inline std::size_t padded_rows(std::size_t rows) { return panel_count(rows) * kPanelRows; }
// Where weight (row i, input j) of a layer with `in` inputs is stored.
inline std::size_t panel_index(std::size_t i, std::size_t j, std::size_t in) {
  return (i / kPanelRows) * in * kPanelRows + j * kPanelRows + i % kPanelRows;
}

// Where row i's weights begin (its input 0). A layer without inputs has no
// weights, perhaps no storage at all, so no offset is taken then.
inline const double *row_weights(const double *panels, std::size_t i, std::size_t in) {
  return in == 0 ? panels : panels + panel_index(i, 0, in);
}
inline double *row_weights(double *panels, std::size_t i, std::size_t in) {
  return in == 0 ? panels : panels + panel_index(i, 0, in);
}

struct KernelSet {
  const char *name;
  CpuFeatures needs;
  // round(a * b + c), rounded once.
  double (*fma)(double a, double b, double c);
  // dots[i] = (compensated sum over j in order of fma(W[i][j], x[j], 0))
  // + bias[i] for every row i < out: a layer's pre-activations (dots has
  // padded_rows(out) entries; the padding rows' values mean nothing).
  void (*matvec)(const double *panels, const double *bias, const double *x, std::size_t in, std::size_t out,
                 double *dots);
  // The batch forward's pre-activations, samples side by side:
  // z[i * stride + s] = (compensated sum over j in order of
  // fma(W[i][j], x[j * stride + s], 0)) + bias[i] for every row i < out and
  // sample s < count, the samples' inputs stored feature-major (input j's
  // values for the samples adjacent). stride is a multiple of batch_lanes
  // and at least count; the padding lanes s in [count, stride) of x must be
  // readable and those of z writable, and their z values mean nothing.
  void (*matmat)(const double *panels, const double *bias, const double *x, std::size_t in, std::size_t out,
                 std::size_t stride, std::size_t count, double *z);
  // The lanes matmat takes at a time, and the samples a batch forward
  // takes in one group (a multiple of batch_lanes): each weight is read once
  // per group.
  std::size_t batch_lanes;
  std::size_t group_samples;
  // W[i][j] = fma(-lr, fma(delta[i], x[j], 0), W[i][j]) for every weight;
  // then, when input_gradient is not null, input_gradient[j] = compensated
  // sum over i in order of fma(W[i][j], delta[i], 0) with the updated
  // weights. delta has padded_rows(out) entries, zero in the padding.
  void (*backward)(double *panels, const double *x, const double *delta, std::size_t in, std::size_t out, double lr,
                   double *input_gradient);
  // backward without an input gradient, then matvec of the updated weights
  // with bias and next_x into dots, in one pass over the weights: training's
  // first layer, whose next sample's forward pass follows its update. The
  // same bits as the two calls.
  void (*update_then_matvec)(double *panels, const double *x, const double *delta, std::size_t in, std::size_t out,
                             double lr, const double *bias, const double *next_x, double *dots);
  // Compensated sum of fma(d, d, 0) with d = y[i] - t[i], divided by n.
  double (*mean_squared_difference)(const double *y, const double *t, std::size_t n);
  // The fast paths of the correctly rounded exp and tanh that the set's
  // processors run; the same bits in every set.
  ElementaryFastPaths fast_paths;
  // y[i] = the correctly rounded e^x[i] (tanh x[i]) for i < n, several
  // lanes at a time where the set has vectors; x and y may be the same array.
  void (*exp_many)(const double *x, double *y, std::size_t n);
  void (*tanh_many)(const double *x, double *y, std::size_t n);
  // y[i] = 1 / (1 + e^-x[i]) for i < n, as logistic_many
  // (numerics/elementary_functions.h) forms it with this set's exp_many, in
  // the set's vectors; x and y must not overlap.
  void (*logistic_many)(const double *x, double *y, std::size_t n);
};

// The set in use: the first of the priority list that this machine runs,
// unless TARVELO_KERNEL_SET names another set it runs when the library loads.
const KernelSet &kernels();

// The set the library takes at load: the one named `requested` when this
// machine runs it, otherwise (no name, an unknown one, or one the machine
// cannot run) the first of the priority list that it runs.
const KernelSet &choose_kernel_set(const char *requested);

// Every set this machine can run, fastest first (for tests and benchmarks).
std::vector<const KernelSet *> runnable_kernel_sets();

// Makes the named set the one in use, if this machine runs it; for tests and
// benchmarks, never while another thread computes.
bool use_kernel_set(const char *name);

// The scalar definition with the exact software fma, which runs everywhere.
const KernelSet &definition_kernels();

// round(a * b + c), rounded once, e^x and tanh x correctly rounded, by the
// set in use.
double fused_multiply_add(double a, double b, double c);
double correctly_rounded_exp(double x);
double correctly_rounded_tanh(double x);

}  // namespace tarvelo
