// The AVX2 kernels: four lanes of doubles, FMA3 for every product.
#include "kernel_set_list.h"
#include "kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/elementary_constants.h"
#include "numerics/fused_multiply_add.h"

#if defined(TARVELO_X86_64)
namespace tarvelo {
namespace avx2 {
namespace {

#define TARVELO_KERNEL TARVELO_AVX2_KERNEL
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "kernel_loops.inc"

#include "avx2_vectors.inc"

constexpr std::size_t kMatvecPanels = 2;
// The batch forward's block of rows by sample vectors, and its group of
// samples; chosen by measurement.
constexpr std::size_t kMatmatRows = 2, kMatmatVectors = 2;
constexpr std::size_t kMatmatSingleRowVectors = 4;
constexpr std::size_t kGroupSamples = 32;

#include "kernel_simd.inc"

// For exp and tanh.
TARVELO_KERNEL inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
TARVELO_KERNEL inline V quotient(V a, V b) { return _mm256_div_pd(a, b); }
TARVELO_KERNEL inline V fused(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
TARVELO_KERNEL inline V fused_minus(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
TARVELO_KERNEL inline V fused_negated(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
TARVELO_KERNEL inline V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
TARVELO_KERNEL inline V magnitude(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
TARVELO_KERNEL inline V with_sign_of(V magnitude, V sign) {
  return _mm256_or_pd(magnitude, _mm256_and_pd(sign, _mm256_set1_pd(-0.0)));
}
using Mask = __m256d;  // all ones in a lane that is true
TARVELO_KERNEL inline Mask less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
TARVELO_KERNEL inline Mask at_most(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
TARVELO_KERNEL inline Mask equal(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
TARVELO_KERNEL inline Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
TARVELO_KERNEL inline unsigned lane_bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
TARVELO_KERNEL inline V select(Mask m, V if_true, V if_false) { return _mm256_blendv_pd(if_false, if_true, m); }
TARVELO_KERNEL inline V round_down(V a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
TARVELO_KERNEL inline V bits_minus(V a, V b) {
  return _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b)));
}

// 2^e for whole e in [-1022, 1023]: the low bits of e + 1023 + 1.5 * 2^52
// hold e + 1023 (plus 2^51, which the shift drops), shifted into the
// exponent field.
TARVELO_KERNEL inline V power_of_two(V e) {
  const __m256i biased = _mm256_castpd_si256(_mm256_add_pd(e, _mm256_set1_pd(kIndexShifter + 1023)));
  return _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
}

TARVELO_KERNEL inline void table_lookup(V shifted, V &t_hi, V &t_lo, V &scale) {
  // The low 52 bits hold k + 2^51, whose low eight bits are j's and the
  // rest m + 2^43; shifted into the exponent field, the 2^43 falls out.
  const __m256i biased_k = _mm256_and_si256(_mm256_castpd_si256(shifted), _mm256_set1_epi64x((1ll << 52) - 1));
  const __m256i hi_index = _mm256_slli_epi64(_mm256_and_si256(biased_k, _mm256_set1_epi64x(255)), 1);
  t_hi = _mm256_i64gather_pd(&kExp2Table[0][0], hi_index, 8);
  t_lo = _mm256_i64gather_pd(&kExp2Table[0][1], hi_index, 8);
  const __m256i exponent = _mm256_add_epi64(_mm256_srli_epi64(biased_k, 8), _mm256_set1_epi64x(1023));
  scale = _mm256_castsi256_pd(_mm256_slli_epi64(exponent, 52));
}

#include "elementary_simd.inc"

#undef TARVELO_FMA
#undef TARVELO_KERNEL

constexpr auto fma = &fma_hardware;
constexpr ElementaryFastPaths kFastPaths = kFusedFastPaths;

}  // namespace
}  // namespace avx2

constexpr KernelSet kAvx2Kernels = TARVELO_KERNEL_SET_TABLE(avx2, "avx2", avx2);

}  // namespace tarvelo
#endif
