// The AVX2 kernels: four lanes of doubles, FMA3 for every product.
#include "elementary_functions.h"
#include "kernel_sets.h"
#include "kernels.h"

#if defined(TARVELO_HAS_FMA3_PATH)
namespace tarvelo {
namespace avx2 {
namespace {

// Functions marked with this use AVX2 and FMA3, so they may run only where the CPU has both.
#define TARVELO_KERNEL __attribute__((target("avx2,fma")))
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "kernel_loops.inc"

using V = __m256d;
constexpr std::size_t kLanes = 4;

TARVELO_KERNEL inline V zero() { return _mm256_setzero_pd(); }
TARVELO_KERNEL inline V load(const double *p) { return _mm256_loadu_pd(p); }
TARVELO_KERNEL inline void store(double *p, V v) { _mm256_storeu_pd(p, v); }
TARVELO_KERNEL inline V broadcast(double d) { return _mm256_set1_pd(d); }
TARVELO_KERNEL inline V add(V a, V b) { return _mm256_add_pd(a, b); }
TARVELO_KERNEL inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
// Fusing with +0 instead of multiplying plainly turns a product of -0 into +0, as the scalar
// fma(w, x, 0) does.
TARVELO_KERNEL inline V product(V a, V b) { return _mm256_fmadd_pd(a, b, _mm256_setzero_pd()); }
// Rounds twice, first delta * x, then the fused step: minus_lr -0.5, delta 2, x 3 and w 10 give 10
// - 3 = 7.
TARVELO_KERNEL inline V sgd_step(V minus_lr, V delta, V x, V w) {
  return _mm256_fmadd_pd(minus_lr, product(delta, x), w);
}

// Four inputs' weights for the eight rows of a panel (two vectors each)
// into eight rows of four inputs.
TARVELO_KERNEL inline void transpose(const V (&columns)[4][2], V (&rows)[8]) {
  for (std::size_t h = 0; h < 2; ++h) {
    // Unpacking pairs entries within 128-bit halves, so t0 holds rows 0 and 2 of two columns;
    // below, 0x20 joins low halves into row 0 and 0x31 high halves into row 2.
    const V t0 = _mm256_unpacklo_pd(columns[0][h], columns[1][h]);
    const V t1 = _mm256_unpackhi_pd(columns[0][h], columns[1][h]);
    const V t2 = _mm256_unpacklo_pd(columns[2][h], columns[3][h]);
    const V t3 = _mm256_unpackhi_pd(columns[2][h], columns[3][h]);
    rows[4 * h + 0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    rows[4 * h + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    rows[4 * h + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    rows[4 * h + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
}

#include "kernel_simd.inc"

#undef TARVELO_FMA
#undef TARVELO_KERNEL

}  // namespace
}  // namespace avx2

// A namespace-scope const has internal linkage by default; declaring it extern first lets
// kernel_sets.cpp refer to it.
extern const KernelSet kAvx2Kernels;
const KernelSet kAvx2Kernels = {"avx2", {true, true, true, false}, &fma_hardware, &avx2::vector_matvec,
                                &avx2::vector_backward, &avx2::mean_squared_difference,
    &exp_fast_path_fma3, &tanh_fast_path_fma3};

}  // namespace tarvelo
#endif
