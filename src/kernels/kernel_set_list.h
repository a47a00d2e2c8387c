// Every kernel set the library carries, for the chooser (kernel_choice.cpp)
// and the files that define them; the rest of the library sees only the
// one in use (kernel_sets.h).
#pragma once

#include "kernel_sets.h"
#include "platform/architecture.h"

namespace tarvelo {

extern const KernelSet kDefinitionKernels;  // kernels_scalar.cpp
#if defined(TARVELO_X86_64)
extern const KernelSet kFma3Kernels;    // kernels_fma3.cpp
extern const KernelSet kSse2Kernels;    // kernels_sse2.cpp
extern const KernelSet kAvx2Kernels;    // kernels_avx2.cpp
extern const KernelSet kAvx512Kernels;  // kernels_avx512.cpp
#elif defined(TARVELO_AARCH64)
extern const KernelSet kNeonKernels;  // kernels_neon.cpp
#endif

// The instructions a set needs: on x86-64 each level with all those below
// it; asimd is 64-bit ARM's.
enum class InstructionLevel { any, sse2, fma3, avx2, avx512, asimd };

constexpr CpuFeatures needs_of(InstructionLevel level) {
  CpuFeatures needs{};
  if (level == InstructionLevel::asimd) {
    needs.asimd = true;
    return needs;
  }
  needs.sse2 = level >= InstructionLevel::sse2;
  needs.fma = level >= InstructionLevel::fma3;
  needs.avx2 = level >= InstructionLevel::avx2;
  needs.avx512f = level >= InstructionLevel::avx512;
  needs.avx512dq = level >= InstructionLevel::avx512;
  return needs;
}

// The table of the set `set_name` that processors of InstructionLevel
// `level` run, whose entries are those of namespace `ns`, every set's named
// alike: fma, matvec, matmat, kLanes (batch_lanes), kGroupSamples
// (group_samples), backward, update_then_matvec, mean_squared_difference,
// kFastPaths, exp_many, tanh_many and logistic_many.
#define TARVELO_KERNEL_SET_TABLE(ns, set_name, level)          \
  [] {                                                         \
    KernelSet set{};                                           \
    set.name = set_name;                                       \
    set.needs = needs_of(InstructionLevel::level);             \
    set.fma = ns::fma;                                         \
    set.matvec = ns::matvec;                                   \
    set.matmat = ns::matmat;                                   \
    set.batch_lanes = ns::kLanes;                              \
    set.group_samples = ns::kGroupSamples;                     \
    set.backward = ns::backward;                               \
    set.update_then_matvec = ns::update_then_matvec;           \
    set.mean_squared_difference = ns::mean_squared_difference; \
    set.fast_paths = ns::kFastPaths;                           \
    set.exp_many = ns::exp_many;                               \
    set.tanh_many = ns::tanh_many;                             \
    set.logistic_many = ns::logistic_many;                     \
    return set;                                                \
  }()

}  // namespace tarvelo
