// Every kernel set the library carries, for the chooser (kernel_choice.cpp)
// and the files that define them; the rest of the library sees only the
// one in use (kernel_sets.h).
#pragma once

#include "kernel_sets.h"
#include "platform/architecture.h"

namespace tarvelo {

extern const KernelSet kDefinitionKernels;  // kernels_scalar.cpp
#if defined(TARVELO_X86_64)
extern const KernelSet kFma3Kernels;    // kernels_scalar.cpp
extern const KernelSet kSse2Kernels;    // kernels_sse2.cpp
extern const KernelSet kAvx2Kernels;    // kernels_avx2.cpp
extern const KernelSet kAvx512Kernels;  // kernels_avx512.cpp
#endif

}  // namespace tarvelo
