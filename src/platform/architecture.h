// The processor family this build is compiled for. x86-64 builds carry the
// kernel sets for its instruction sets (SSE2 to AVX-512) and read CPUID;
// 64-bit ARM builds carry a NEON set and read the kernel's hardware
// capabilities; other builds run the scalar definition only.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#define TARVELO_X86_64 1
#elif defined(__aarch64__)
#define TARVELO_AARCH64 1
#endif

// Builds that can call a fused multiply-add instruction: x86-64 where the
// processor has FMA3 (code using it is compiled with
// TARVELO_HARDWARE_FMA_TARGET and run only after the check), every 64-bit
// ARM processor (FMADD is part of the base instruction set).
#if defined(TARVELO_X86_64)
#define TARVELO_HARDWARE_FMA 1
#define TARVELO_HARDWARE_FMA_TARGET __attribute__((target("fma")))
#elif defined(TARVELO_AARCH64)
#define TARVELO_HARDWARE_FMA 1
#define TARVELO_HARDWARE_FMA_TARGET
#endif
