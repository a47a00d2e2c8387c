// The SSE2 kernels, for processors without FMA3: two lanes of doubles. The
// sums need no fused multiply-add: a product that feeds a compensated sum
// is fma(a, b, 0), which differs from the plain product a * b only in the
// sign of an exact zero, and no compensated sum can tell +0 from -0 (its
// running sum starts at +0 and so never becomes -0). The weight update needs
// the real thing, and takes the exact software fma lane by lane.
#include "elementary_functions.h"
#include "kernel_sets.h"
#include "kernels.h"

#if defined(TARVELO_HAS_FMA3_PATH)
#include <emmintrin.h>

namespace tarvelo {
namespace sse2_vector {
namespace {

#define TARVELO_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "kernel_loops.inc"

using V = __m128d;
constexpr std::size_t kLanes = 2;

inline V zero() { return _mm_setzero_pd(); }
inline V load(const double *p) { return _mm_loadu_pd(p); }
inline void store(double *p, V v) { _mm_storeu_pd(p, v); }
inline V broadcast(double d) { return _mm_set1_pd(d); }
inline V add(V a, V b) { return _mm_add_pd(a, b); }
inline V sub(V a, V b) { return _mm_sub_pd(a, b); }
inline V product(V a, V b) { return _mm_mul_pd(a, b); }

inline V sgd_step(V minus_lr, V delta, V x, V w) {
  double m[2], d[2], xs[2], ws[2];
  _mm_storeu_pd(m, minus_lr);
  _mm_storeu_pd(d, delta);
  _mm_storeu_pd(xs, x);
  _mm_storeu_pd(ws, w);
  for (int l = 0; l < 2; ++l) ws[l] = fma_software(m[l], fma_software(d[l], xs[l], 0.0), ws[l]);
  return _mm_loadu_pd(ws);
}

// Two inputs' weights for the eight rows of a panel (four vectors each)
// into eight rows of two inputs.
inline void transpose(const V (&columns)[2][4], V (&rows)[8]) {
  for (std::size_t h = 0; h < 4; ++h) {
    rows[2 * h] = _mm_unpacklo_pd(columns[0][h], columns[1][h]);
    rows[2 * h + 1] = _mm_unpackhi_pd(columns[0][h], columns[1][h]);
  }
}

#include "kernel_simd.inc"

#undef TARVELO_FMA
#undef TARVELO_KERNEL

}  // namespace
}  // namespace sse2_vector

extern const KernelSet kSse2Kernels;
const KernelSet kSse2Kernels = {"sse2", {true, false, false, false, false}, &fma_software,
                                &sse2_vector::vector_matvec, &sse2_vector::vector_backward,
                                &sse2_vector::mean_squared_difference,
    &exp_fast_path_portable, &tanh_fast_path_portable, &exp_many_portable, &tanh_many_portable};

}  // namespace tarvelo
#endif
