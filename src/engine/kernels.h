// Numeric kernels shared by the whole engine: compensated summation, the
// compensated dot product and the weight generator. The loops that use them
// on whole layers are the kernel sets (kernel_sets.h).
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

// Compensated sum of fma(w[m], x[m], 0) for m = 0 .. n-1 in order; 0.0 for n = 0.
double dot_compensated(const double *w, const double *x, std::size_t n);

// The per-thread weight generator: state = state * 214013 + 2531011 (mod 2^32),
// output (state >> 16) & 0x7FFF. Every thread starts with state 1, so the
// first output of a fresh thread is 41.
int crt_rand15();

// The calling thread's generator state (for tests that check what a call drew).
std::uint32_t generator_state();

}  // namespace tarvelo
