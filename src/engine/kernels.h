// Numeric kernels shared by the whole engine: compensated summation, the
// compensated dot product and the weight generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fused_multiply_add.h"

namespace tarvelo {

// A running compensated (Neumaier) sum: s is the sum so far, k the rounding
// error collected so far. The sum's value is k + s.
struct CompensatedSum {
  double s = 0.0;
  double k = 0.0;
  double value() const { return k + s; }
};

// One step of compensated summation. Terms must be added in a fixed order:
// reordering or splitting a sum changes its result.
inline void neumaier_add(CompensatedSum &sum, double p) {
  const double t = sum.s + p;
  if (__builtin_fabs(sum.s) >= __builtin_fabs(p)) {
    sum.k += (sum.s - t) + p;
  } else {
    sum.k += (p - t) + sum.s;
  }
  sum.s = t;
}

// The engine's inner loops, with the fused multiply-add inlined. One set
// uses the FMA3 instruction, the other the exact software fma; the set is
// picked once, when the library is loaded, and both give the same bits.
struct EngineKernels {
  // Compensated sum of fma(w[m], x[m], 0) for m = 0 .. n-1 in order.
  double (*dot)(const double *w, const double *x, std::size_t n);
  // row[j] = fma(-lr, fma(delta, x[j], 0), row[j]) for j = 0 .. n-1.
  void (*sgd_row_update)(double *row, const double *x, std::size_t n, double delta, double lr);
  // gradient[j] takes one compensated step with fma(row[j], delta, 0), in order.
  void (*accumulate_input_gradient)(CompensatedSum *gradient, const double *row, std::size_t n, double delta);
  // Compensated sum of fma(d, d, 0) with d = y[i] - t[i], divided by n.
  double (*mean_squared_difference)(const double *y, const double *t, std::size_t n);
};

const EngineKernels &engine_kernels();
const EngineKernels &software_kernels();  // for tests: the set without FMA3

// Compensated sum of fma(w[m], x[m], 0) for m = 0 .. n-1 in order; 0.0 for n = 0.
inline double dot_compensated(const double *w, const double *x, std::size_t n) {
  return engine_kernels().dot(w, x, n);
}

// The per-thread weight generator: state = state * 214013 + 2531011 (mod 2^32),
// output (state >> 16) & 0x7FFF. Every thread starts with state 1, so the
// first output of a fresh thread is 41.
int crt_rand15();

// The calling thread's generator state (for tests that check what a call drew).
std::uint32_t generator_state();

}  // namespace tarvelo
