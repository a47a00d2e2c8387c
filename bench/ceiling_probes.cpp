// Each kernel set's ceiling probe, built from the set's own vector
// operations and compensated step (src/kernels) with the set's code
// attributes (kernels/kernel_targets.h).
#include "ceiling_probes.h"

#include <cstring>

#include "kernels/kernel_targets.h"
#include "numerics/compensated_sum.h"
#include "numerics/fused_multiply_add.h"
#include "platform/architecture.h"

#if defined(TARVELO_X86_64)
#include <immintrin.h>
#elif defined(TARVELO_AARCH64)
#include <arm_neon.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
// As in kernels_avx512.cpp: GCC 12's warning about the undefined merge
// source of its own AVX-512 shuffle and shift intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace bench {

using tarvelo::CompensatedSum;
using tarvelo::fma_software;
using tarvelo::neumaier_add;

namespace definition {
namespace {
#define TARVELO_KERNEL TARVELO_DEFINITION_KERNEL
#define TARVELO_FMA(a, b, c) fma_software(a, b, c)
#include "scalar_ceiling_probe.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace definition

#if defined(TARVELO_X86_64)
using tarvelo::fma3_instruction;

namespace fma3 {
namespace {
#define TARVELO_KERNEL TARVELO_FMA3_KERNEL
#define TARVELO_FMA(a, b, c) fma3_instruction(a, b, c)
#include "scalar_ceiling_probe.inc"
#undef TARVELO_FMA
#undef TARVELO_KERNEL
}  // namespace
}  // namespace fma3

namespace sse2 {
namespace {
#define TARVELO_KERNEL TARVELO_SSE2_KERNEL
#include "kernels/sse2_vectors.inc"

#include "kernels/compensated_step.inc"

#include "vector_ceiling_probe.inc"
#undef TARVELO_KERNEL
}  // namespace
}  // namespace sse2

namespace avx2 {
namespace {
#define TARVELO_KERNEL TARVELO_AVX2_KERNEL
#include "kernels/avx2_vectors.inc"

#include "kernels/compensated_step.inc"

#include "vector_ceiling_probe.inc"
#undef TARVELO_KERNEL
}  // namespace
}  // namespace avx2

namespace avx512 {
namespace {
#define TARVELO_KERNEL TARVELO_AVX512_KERNEL
#include "kernels/avx512_vectors.inc"

#include "kernels/compensated_step.inc"

#include "vector_ceiling_probe.inc"
#undef TARVELO_HAS_SUM_ERROR
#undef TARVELO_KERNEL
}  // namespace
}  // namespace avx512
#elif defined(TARVELO_AARCH64)
namespace neon {
namespace {
#define TARVELO_KERNEL TARVELO_NEON_KERNEL
#include "kernels/neon_vectors.inc"

#include "kernels/compensated_step.inc"

#include "vector_ceiling_probe.inc"
#undef TARVELO_KERNEL
}  // namespace
}  // namespace neon
#endif

namespace {

struct NamedProbe {
  const char *set_name;
  CeilingProbe probe;
};

const NamedProbe kProbes[] = {
    {"definition", &definition::scalar_ceiling_probe},
#if defined(TARVELO_X86_64)
    {"fma3", &fma3::scalar_ceiling_probe},
    {"sse2", &sse2::vector_ceiling_probe<4>},
    {"avx2", &avx2::vector_ceiling_probe<4>},
    {"avx512", &avx512::vector_ceiling_probe<8>},
#elif defined(TARVELO_AARCH64)
    {"neon", &neon::vector_ceiling_probe<8>},
#endif
};

}  // namespace

CeilingProbe ceiling_probe(const char *set_name) {
  for (const NamedProbe &entry : kProbes)
    if (std::strcmp(entry.set_name, set_name) == 0) return entry.probe;
  return nullptr;
}

}  // namespace bench
