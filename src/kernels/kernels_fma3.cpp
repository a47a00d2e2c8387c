// The scalar loops with the FMA3 instruction inlined, for processors that
// have FMA3 but not AVX2.
#include "kernel_set_list.h"
#include "kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"

#if defined(TARVELO_X86_64)
namespace tarvelo {
namespace fma3 {
namespace {

#define TARVELO_KERNEL TARVELO_FMA3_KERNEL
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "scalar_set.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL

constexpr auto fma = &fma_hardware;
constexpr ElementaryFastPaths kFastPaths = kFusedFastPaths;
constexpr auto exp_many = &exp_many_fused;
constexpr auto tanh_many = &tanh_many_fused;
constexpr auto logistic_many = &tarvelo::logistic_many<&exp_many_fused>;

}  // namespace
}  // namespace fma3

constexpr KernelSet kFma3Kernels = TARVELO_KERNEL_SET_TABLE(fma3, "fma3", fma3);

}  // namespace tarvelo
#endif
