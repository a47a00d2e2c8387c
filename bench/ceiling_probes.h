// The ceiling of each kernel set's compensated steps, for the benchmark
// only (never in the library): the set's own step, compiled as the set
// compiles it, on operands in L1, with as many independent sums in flight
// as the set's registers hold.
#pragma once

#include <cstddef>

namespace bench {

// A probe works on a block of kProbeInputs inputs' weights for kProbeRows
// rows, kProbeRows adjacent per input (32 KiB: in L1).
constexpr std::size_t kProbeInputs = 64, kProbeRows = 64;

// `rounds` passes of compensated sums of fma(w, x[j], 0) over the block's
// rows, each step as the set's matvec takes it (a weight from L1, a
// broadcast input); returns the sum of the results, so that nothing is left
// out. Each pass takes kProbeInputs * kProbeRows steps.
using CeilingProbe = double (*)(const double *block, const double *x, std::size_t rounds);

// The probe of the kernel set of that name, or null for a set without one.
CeilingProbe ceiling_probe(const char *set_name);

}  // namespace bench
