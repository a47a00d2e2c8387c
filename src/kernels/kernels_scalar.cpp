// The scalar definition with the exact software fma: the reference the
// tests hold every set to, and the set of processors that are not x86-64.
#include "kernel_set_list.h"
#include "kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"

namespace tarvelo {
namespace definition {
namespace {

#define TARVELO_KERNEL TARVELO_DEFINITION_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "scalar_set.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL

#include "portable_arithmetic.inc"

}  // namespace
}  // namespace definition

constexpr KernelSet kDefinitionKernels = TARVELO_KERNEL_SET_TABLE(definition, "definition", any);

}  // namespace tarvelo
