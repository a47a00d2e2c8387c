// The SSE2 kernels, for processors without FMA3: two lanes of doubles. The
// sums need no fused multiply-add: a product that feeds a compensated sum
// is fma(a, b, 0), which differs from the plain product a * b only in the
// sign of an exact zero, and no compensated sum can tell +0 from -0 (its
// running sum starts at +0 and so never becomes -0). The weight update needs
// the real thing, and takes the exact software fma lane by lane.
#include "kernel_set_list.h"
#include "kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"

#if defined(TARVELO_X86_64)
#include <emmintrin.h>

namespace tarvelo {
namespace sse2 {
namespace {

#define TARVELO_KERNEL TARVELO_SSE2_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "kernel_loops.inc"

#include "sse2_vectors.inc"

constexpr std::size_t kMatvecPanels = 2;
// The batch forward's block of rows by sample vectors, and its group of
// samples; chosen by measurement.
constexpr std::size_t kMatmatRows = 2, kMatmatVectors = 2;
constexpr std::size_t kMatmatSingleRowVectors = 4;
constexpr std::size_t kGroupSamples = 16;

#include "kernel_simd.inc"

#undef TARVELO_FMA
#undef TARVELO_KERNEL

#include "portable_arithmetic.inc"

}  // namespace
}  // namespace sse2

constexpr KernelSet kSse2Kernels = TARVELO_KERNEL_SET_TABLE(sse2, "sse2", sse2);

}  // namespace tarvelo
#endif
