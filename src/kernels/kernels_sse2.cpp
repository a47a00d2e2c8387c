// The SSE2 kernels, for processors without FMA3: two lanes of doubles. The
// sums need no fused multiply-add: a product that feeds a compensated sum
// is fma(a, b, 0), which differs from the plain product a * b only in the
// sign of an exact zero, and no compensated sum can tell +0 from -0 (its
// running sum starts at +0 and so never becomes -0). The weight update needs
// the real thing, and takes the exact software fma lane by lane.
#include "kernel_set_list.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"

#if defined(TARVELO_X86_64)
#include <emmintrin.h>

namespace tarvelo {
namespace sse2 {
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
// No multiply-add here: the adder it is.
inline V add_in_multiplier(V a, V b) { return add(a, b); }
inline V sub_in_multiplier(V a, V b) { return sub(a, b); }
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

constexpr std::size_t kMatvecPanels = 2;
// The batch forward's block of rows by sample vectors, and its group of
// samples; chosen by measurement.
constexpr std::size_t kMatmatRows = 2, kMatmatVectors = 2;
constexpr std::size_t kMatmatSingleRowVectors = 4;
constexpr std::size_t kGroupSamples = 16;

#include "kernel_simd.inc"

#undef TARVELO_FMA
#undef TARVELO_KERNEL

}  // namespace
}  // namespace sse2

constexpr KernelSet kSse2Kernels = [] {
  KernelSet set{};
  set.name = "sse2";
  set.needs.sse2 = true;
  set.fma = &fma_software;
  set.matvec = &sse2::vector_matvec;
  set.ceiling_probe = &sse2::vector_ceiling_probe<4>;
  set.matmat = &sse2::vector_matmat;
  set.batch_lanes = sse2::kLanes;
  set.group_samples = sse2::kGroupSamples;
  set.backward = &sse2::vector_backward;
  set.update_then_matvec = &sse2::vector_update_then_matvec;
  set.mean_squared_difference = &sse2::mean_squared_difference;
  set.fast_paths = kPortableFastPaths;
  set.exp_many = &exp_many_portable;
  set.tanh_many = &tanh_many_portable;
  set.logistic_many = &logistic_many<&exp_many_portable>;
  return set;
}();

}  // namespace tarvelo
#endif
