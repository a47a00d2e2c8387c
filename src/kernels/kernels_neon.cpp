// The NEON kernels of 64-bit ARM: two lanes of doubles, FMLA for every
// product, and exp and tanh in lanes on the fused fast paths. Every ARMv8-A
// processor runs them.
#include "kernel_set_list.h"
#include "kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/elementary_constants.h"
#include "numerics/fused_multiply_add.h"

#if defined(TARVELO_AARCH64)
#include <arm_neon.h>

namespace tarvelo {
namespace neon {
namespace {

#define TARVELO_KERNEL TARVELO_NEON_KERNEL
#define TARVELO_FMA(a, b, c) fmadd_instruction(a, b, c)
#include "kernel_loops.inc"

#include "neon_vectors.inc"

constexpr std::size_t kMatvecPanels = 2;
// The batch forward's block of rows by sample vectors, and its group of
// samples: the SSE2 set's, which has the same two lanes and 32 registers
// here instead of 16.
constexpr std::size_t kMatmatRows = 2, kMatmatVectors = 2;
constexpr std::size_t kMatmatSingleRowVectors = 4;
constexpr std::size_t kGroupSamples = 16;

#include "kernel_simd.inc"

// For exp and tanh. vfmsq_f64(c, a, b) is c - a * b, rounded once.
TARVELO_KERNEL inline V mul(V a, V b) { return vmulq_f64(a, b); }
TARVELO_KERNEL inline V quotient(V a, V b) { return vdivq_f64(a, b); }
TARVELO_KERNEL inline V fused(V a, V b, V c) { return vfmaq_f64(c, a, b); }
// a * b - c as fma(a, b, -c), as x86's FMSUB forms it (c - a * b negated
// would give -0 where the two are equal).
TARVELO_KERNEL inline V fused_minus(V a, V b, V c) { return vfmaq_f64(vnegq_f64(c), a, b); }
TARVELO_KERNEL inline V fused_negated(V a, V b, V c) { return vfmsq_f64(c, a, b); }
TARVELO_KERNEL inline V negate(V a) { return vnegq_f64(a); }
TARVELO_KERNEL inline V magnitude(V a) { return vabsq_f64(a); }
TARVELO_KERNEL inline V with_sign_of(V magnitude, V sign) {
  return vbslq_f64(vdupq_n_u64(1ull << 63), sign, magnitude);
}
using Mask = uint64x2_t;  // all ones in a lane that is true
TARVELO_KERNEL inline Mask less(V a, V b) { return vcltq_f64(a, b); }
TARVELO_KERNEL inline Mask at_most(V a, V b) { return vcleq_f64(a, b); }
TARVELO_KERNEL inline Mask equal(V a, V b) { return vceqq_f64(a, b); }
TARVELO_KERNEL inline Mask both(Mask a, Mask b) { return vandq_u64(a, b); }
TARVELO_KERNEL inline unsigned lane_bits(Mask m) {
  return static_cast<unsigned>((vgetq_lane_u64(m, 0) & 1) | ((vgetq_lane_u64(m, 1) & 1) << 1));
}
TARVELO_KERNEL inline V select(Mask m, V if_true, V if_false) { return vbslq_f64(m, if_true, if_false); }
TARVELO_KERNEL inline V round_down(V a) { return vrndmq_f64(a); }
TARVELO_KERNEL inline V bits_minus(V a, V b) {
  return vreinterpretq_f64_s64(vsubq_s64(vreinterpretq_s64_f64(a), vreinterpretq_s64_f64(b)));
}

// 2^e for whole e in [-1022, 1023]: the low bits of e + 1023 + 1.5 * 2^52
// hold e + 1023 (plus 2^51, which the shift drops), shifted into the
// exponent field.
TARVELO_KERNEL inline V power_of_two(V e) {
  const uint64x2_t biased = vreinterpretq_u64_f64(vaddq_f64(e, vdupq_n_f64(kIndexShifter + 1023)));
  return vreinterpretq_f64_u64(vshlq_n_u64(biased, 52));
}

TARVELO_KERNEL inline void table_lookup(V shifted, V &t_hi, V &t_lo, V &scale) {
  // The low 52 bits hold k + 2^51, whose low eight bits are j's and the
  // rest m + 2^43; shifted into the exponent field, the 2^43 falls out.
  // NEON has no gather: each lane loads its entry's pair, and the zips
  // sort the pairs into highs and lows.
  const uint64x2_t biased_k = vandq_u64(vreinterpretq_u64_f64(shifted), vdupq_n_u64((1ull << 52) - 1));
  const V entry0 = vld1q_f64(kExp2Table[vgetq_lane_u64(biased_k, 0) & 255]);
  const V entry1 = vld1q_f64(kExp2Table[vgetq_lane_u64(biased_k, 1) & 255]);
  t_hi = vzip1q_f64(entry0, entry1);
  t_lo = vzip2q_f64(entry0, entry1);
  const uint64x2_t exponent = vaddq_u64(vshrq_n_u64(biased_k, 8), vdupq_n_u64(1023));
  scale = vreinterpretq_f64_u64(vshlq_n_u64(exponent, 52));
}

#include "elementary_simd.inc"

#undef TARVELO_FMA
#undef TARVELO_KERNEL

constexpr auto fma = &fma_hardware;
constexpr ElementaryFastPaths kFastPaths = kFusedFastPaths;

}  // namespace
}  // namespace neon

constexpr KernelSet kNeonKernels = TARVELO_KERNEL_SET_TABLE(neon, "neon", asimd);

}  // namespace tarvelo
#endif
