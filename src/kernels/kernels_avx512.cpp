// The AVX-512 kernels (F and DQ): eight lanes of doubles, a whole panel per
// register.
#include "kernel_set_list.h"
#include "kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/elementary_constants.h"
#include "numerics/fused_multiply_add.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns about the undefined vector that its own shuffle and shift
// intrinsics pass as a merge source under an all-ones mask (as "maybe"
// uninitialized, or, in a sanitizer build, as uninitialized).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#if defined(TARVELO_X86_64)
namespace tarvelo {
namespace avx512 {
namespace {

#define TARVELO_KERNEL TARVELO_AVX512_KERNEL
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "kernel_loops.inc"

#include "avx512_vectors.inc"

constexpr std::size_t kMatvecPanels = 4;
// The batch forward's block of rows by sample vectors, and its group of
// samples; chosen by measurement.
constexpr std::size_t kMatmatRows = 4, kMatmatVectors = 2;
constexpr std::size_t kMatmatSingleRowVectors = 8;
constexpr std::size_t kGroupSamples = 64;

#include "kernel_simd.inc"

// For exp and tanh.
TARVELO_KERNEL inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
TARVELO_KERNEL inline V quotient(V a, V b) { return _mm512_div_pd(a, b); }
TARVELO_KERNEL inline V fused(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
TARVELO_KERNEL inline V fused_minus(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
TARVELO_KERNEL inline V fused_negated(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
TARVELO_KERNEL inline __m512i bits(V a) { return _mm512_castpd_si512(a); }
TARVELO_KERNEL inline V negate(V a) { return _mm512_xor_pd(a, _mm512_set1_pd(-0.0)); }
TARVELO_KERNEL inline V magnitude(V a) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), a); }
TARVELO_KERNEL inline V with_sign_of(V magnitude, V sign) {
  return _mm512_or_pd(magnitude, _mm512_and_pd(sign, _mm512_set1_pd(-0.0)));
}
using Mask = __mmask8;
TARVELO_KERNEL inline Mask less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
TARVELO_KERNEL inline Mask at_most(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
TARVELO_KERNEL inline Mask equal(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
TARVELO_KERNEL inline Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
TARVELO_KERNEL inline unsigned lane_bits(Mask m) { return m; }
TARVELO_KERNEL inline V select(Mask m, V if_true, V if_false) { return _mm512_mask_blend_pd(m, if_false, if_true); }
TARVELO_KERNEL inline V round_down(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
TARVELO_KERNEL inline V bits_minus(V a, V b) { return _mm512_castsi512_pd(_mm512_sub_epi64(bits(a), bits(b))); }

// 2^e for whole e in [-1022, 1023]: the low bits of e + 1023 + 1.5 * 2^52
// hold e + 1023 (plus 2^51, which the shift drops), shifted into the
// exponent field.
TARVELO_KERNEL inline V power_of_two(V e) {
  return _mm512_castsi512_pd(_mm512_slli_epi64(bits(_mm512_add_pd(e, _mm512_set1_pd(kIndexShifter + 1023))), 52));
}

TARVELO_KERNEL inline void table_lookup(V shifted, V &t_hi, V &t_lo, V &scale) {
  // The low 52 bits hold k + 2^51, whose low eight bits are j's and the
  // rest m + 2^43; shifted into the exponent field, the 2^43 falls out.
  const __m512i biased_k = _mm512_and_si512(bits(shifted), _mm512_set1_epi64((1ll << 52) - 1));
  const __m512i hi_index = _mm512_slli_epi64(_mm512_and_si512(biased_k, _mm512_set1_epi64(255)), 1);
  t_hi = _mm512_i64gather_pd(hi_index, &kExp2Table[0][0], 8);
  t_lo = _mm512_i64gather_pd(hi_index, &kExp2Table[0][1], 8);
  const __m512i exponent = _mm512_add_epi64(_mm512_srli_epi64(biased_k, 8), _mm512_set1_epi64(1023));
  scale = _mm512_castsi512_pd(_mm512_slli_epi64(exponent, 52));
}

#include "elementary_simd.inc"

#undef TARVELO_HAS_SUM_ERROR
#undef TARVELO_FMA
#undef TARVELO_KERNEL

constexpr auto fma = &fma_hardware;
constexpr ElementaryFastPaths kFastPaths = kFusedFastPaths;

}  // namespace
}  // namespace avx512

constexpr KernelSet kAvx512Kernels = TARVELO_KERNEL_SET_TABLE(avx512, "avx512", avx512);

}  // namespace tarvelo
#endif
