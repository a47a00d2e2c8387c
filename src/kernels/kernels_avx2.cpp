// The AVX2 kernels: four lanes of doubles, FMA3 for every product.
#include "kernel_set_list.h"
#include "numerics/compensated_sum.h"
#include "numerics/elementary_constants.h"
#include "numerics/fused_multiply_add.h"

#if defined(TARVELO_X86_64)
namespace tarvelo {
namespace avx2 {
namespace {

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
TARVELO_KERNEL inline V add_in_multiplier(V a, V b) { return _mm256_fmadd_pd(a, _mm256_set1_pd(1.0), b); }
TARVELO_KERNEL inline V sub_in_multiplier(V a, V b) { return _mm256_fnmadd_pd(b, _mm256_set1_pd(1.0), a); }
TARVELO_KERNEL inline V product(V a, V b) { return _mm256_fmadd_pd(a, b, _mm256_setzero_pd()); }
TARVELO_KERNEL inline V sgd_step(V minus_lr, V delta, V x, V w) {
  return _mm256_fmadd_pd(minus_lr, product(delta, x), w);
}

// Four inputs' weights for the eight rows of a panel (two vectors each)
// into eight rows of four inputs.
TARVELO_KERNEL inline void transpose(const V (&columns)[4][2], V (&rows)[8]) {
  for (std::size_t h = 0; h < 2; ++h) {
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

}  // namespace
}  // namespace avx2

constexpr KernelSet kAvx2Kernels = [] {
  KernelSet set{};
  set.name = "avx2";
  set.needs.sse2 = true;
  set.needs.fma = true;
  set.needs.avx2 = true;
  set.fma = &fma_hardware;
  set.matvec = &avx2::vector_matvec;
  set.ceiling_probe = &avx2::vector_ceiling_probe<4>;
  set.matmat = &avx2::vector_matmat;
  set.batch_lanes = avx2::kLanes;
  set.group_samples = avx2::kGroupSamples;
  set.backward = &avx2::vector_backward;
  set.update_then_matvec = &avx2::vector_update_then_matvec;
  set.mean_squared_difference = &avx2::mean_squared_difference;
  set.fast_paths = kFma3FastPaths;
  set.exp_many = &avx2::vector_exp;
  set.tanh_many = &avx2::vector_tanh;
  set.logistic_many = &avx2::vector_logistic;
  return set;
}();

}  // namespace tarvelo
#endif
