/*
 * Sums products in index order with error compensation, and steps a linear congruential generator
 * held per thread, so one thread's draws never shift another's sequence.
 */
#include "kernels.h"

namespace tarvelo {
namespace {
thread_local std::uint32_t t_generator_state = 1;
}

double dot_compensated(const double *w, const double *x, std::size_t n) {
  CompensatedSum sum;
  for (std::size_t m = 0; m < n; ++m) neumaier_add(sum, fused_multiply_add(w[m], x[m], 0.0));
  return sum.value();
}

int crt_rand15() {
  t_generator_state = t_generator_state * 214013u + 2531011u;
  return static_cast<int>((t_generator_state >> 16) & 0x7FFF);
}

std::uint32_t generator_state() { return t_generator_state; }

}  // namespace tarvelo
