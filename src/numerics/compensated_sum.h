// Compensated (Neumaier) summation, the engine's only way of adding up
// products: every sum in the library goes through neumaier_add in a fixed
// order.
#pragma once

namespace tarvelo {

// A running compensated sum: s is the sum so far, k the rounding error
// collected so far. The sum's value is k + s.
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

}  // namespace tarvelo
