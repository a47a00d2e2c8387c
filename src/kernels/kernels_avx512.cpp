// The AVX-512 kernels (F and DQ): eight lanes of doubles, a whole panel per
// register.
#include "kernel_set_list.h"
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

#define TARVELO_KERNEL __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "kernel_loops.inc"

using V = __m512d;
constexpr std::size_t kLanes = 8;

TARVELO_KERNEL inline V zero() { return _mm512_setzero_pd(); }
TARVELO_KERNEL inline V load(const double *p) { return _mm512_loadu_pd(p); }
TARVELO_KERNEL inline void store(double *p, V v) { _mm512_storeu_pd(p, v); }
TARVELO_KERNEL inline V broadcast(double d) { return _mm512_set1_pd(d); }
TARVELO_KERNEL inline V add(V a, V b) { return _mm512_add_pd(a, b); }
TARVELO_KERNEL inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
TARVELO_KERNEL inline V add_in_multiplier(V a, V b) { return _mm512_fmadd_pd(a, _mm512_set1_pd(1.0), b); }
TARVELO_KERNEL inline V product(V a, V b) { return _mm512_fmadd_pd(a, b, _mm512_setzero_pd()); }
TARVELO_KERNEL inline V sgd_step(V minus_lr, V delta, V x, V w) {
  return _mm512_fmadd_pd(minus_lr, product(delta, x), w);
}

// Eight inputs' weights for the eight rows of a panel into eight rows of
// eight inputs: pairs of inputs side by side within 128-bit lanes, then
// 128-bit lanes gathered across registers, twice.
TARVELO_KERNEL inline void transpose(const V (&columns)[8][1], V (&rows)[8]) {
  V t[8];
  for (std::size_t c = 0; c < 8; c += 2) {
    t[c] = _mm512_unpacklo_pd(columns[c][0], columns[c + 1][0]);      // inputs c, c+1 of rows 0, 2, 4, 6
    t[c + 1] = _mm512_unpackhi_pd(columns[c][0], columns[c + 1][0]);  // the same of rows 1, 3, 5, 7
  }
  for (std::size_t odd = 0; odd < 2; ++odd) {                             // rows 0, 2, 4, 6, then rows 1, 3, 5, 7
    const V low_a = _mm512_shuffle_f64x2(t[0 + odd], t[2 + odd], 0x88);   // rows 0 and 4: inputs 0-1, 0-1, 2-3, 2-3
    const V low_b = _mm512_shuffle_f64x2(t[4 + odd], t[6 + odd], 0x88);   // the same, inputs 4-7
    const V high_a = _mm512_shuffle_f64x2(t[0 + odd], t[2 + odd], 0xDD);  // rows 2 and 6
    const V high_b = _mm512_shuffle_f64x2(t[4 + odd], t[6 + odd], 0xDD);
    rows[0 + odd] = _mm512_shuffle_f64x2(low_a, low_b, 0x88);
    rows[4 + odd] = _mm512_shuffle_f64x2(low_a, low_b, 0xDD);
    rows[2 + odd] = _mm512_shuffle_f64x2(high_a, high_b, 0x88);
    rows[6 + odd] = _mm512_shuffle_f64x2(high_a, high_b, 0xDD);
  }
}

// The exact error of t = s + p as the definition's step forms it, the
// larger magnitude first, with VRANGEPD picking the operands instead of a
// branch: (big - t) + small, one operation fewer than TwoSum.
#define TARVELO_HAS_SUM_ERROR 1
TARVELO_KERNEL inline V sum_error(V s, V p, V t) {
  const V big = _mm512_range_pd(s, p, 0x7);    // the operand of larger magnitude, its own sign
  const V small = _mm512_range_pd(s, p, 0x6);  // the other
  return add_in_multiplier(sub(big, t), small);
}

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

}  // namespace
}  // namespace avx512

constexpr KernelSet kAvx512Kernels = [] {
  KernelSet set{};
  set.name = "avx512";
  set.needs.sse2 = true;
  set.needs.fma = true;
  set.needs.avx2 = true;
  set.needs.avx512f = true;
  set.needs.avx512dq = true;
  set.fma = &fma_hardware;
  set.matvec = &avx512::vector_matvec;
  set.ceiling_probe = &avx512::vector_ceiling_probe<8>;
  set.matmat = &avx512::vector_matmat;
  set.batch_lanes = avx512::kLanes;
  set.group_samples = avx512::kGroupSamples;
  set.backward = &avx512::vector_backward;
  set.update_then_matvec = &avx512::vector_update_then_matvec;
  set.mean_squared_difference = &avx512::mean_squared_difference;
  set.fast_paths = kFma3FastPaths;
  set.exp_many = &avx512::vector_exp;
  set.tanh_many = &avx512::vector_tanh;
  set.logistic_many = &avx512::vector_logistic;
  return set;
}();

}  // namespace tarvelo
#endif
