// The scalar kernel sets: the definition, and its loops with the FMA3
// instruction.
#include "kernel_set_list.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"

namespace tarvelo {

// The scalar definition with the exact software fma: the reference the
// tests hold every set to, and the set of processors that are not x86-64.
namespace definition {
namespace {
#define TARVELO_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "kernel_loops.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace definition

// The scalar sets take a batch one sample at a time (a group of one): with
// no lanes to fill, reading weights again costs less than strided inputs.
constexpr KernelSet kDefinitionKernels = [] {
  KernelSet set{};
  set.name = "definition";
  set.fma = &fma_software;
  set.matvec = &definition::scalar_matvec;
  set.ceiling_probe = &definition::scalar_ceiling_probe;
  set.matmat = &definition::scalar_matmat;
  set.batch_lanes = 1;
  set.group_samples = 1;
  set.backward = &definition::scalar_backward;
  set.update_then_matvec = &definition::scalar_update_then_matvec;
  set.mean_squared_difference = &definition::mean_squared_difference;
  set.fast_paths = kPortableFastPaths;
  set.exp_many = &exp_many_portable;
  set.tanh_many = &tanh_many_portable;
  set.logistic_many = &logistic_many<&exp_many_portable>;
  return set;
}();

#if defined(TARVELO_X86_64)
// The scalar loops with the FMA3 instruction inlined, for processors that
// have FMA3 but not AVX2.
namespace fma3 {
namespace {
#define TARVELO_KERNEL __attribute__((target("fma")))
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "kernel_loops.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace fma3

constexpr KernelSet kFma3Kernels = [] {
  KernelSet set{};
  set.name = "fma3";
  set.needs.sse2 = true;
  set.needs.fma = true;
  set.fma = &fma_hardware;
  set.matvec = &fma3::scalar_matvec;
  set.ceiling_probe = &fma3::scalar_ceiling_probe;
  set.matmat = &fma3::scalar_matmat;
  set.batch_lanes = 1;
  set.group_samples = 1;
  set.backward = &fma3::scalar_backward;
  set.update_then_matvec = &fma3::scalar_update_then_matvec;
  set.mean_squared_difference = &fma3::mean_squared_difference;
  set.fast_paths = kFma3FastPaths;
  set.exp_many = &exp_many_fma3;
  set.tanh_many = &tanh_many_fma3;
  set.logistic_many = &logistic_many<&exp_many_fma3>;
  return set;
}();
#endif

}  // namespace tarvelo
