// The code attributes of each kernel set's functions: the instructions the
// compiler may use in them. The sets' files and the benchmark's probes of
// the sets take them from here, so a probe is compiled as its set is.
#pragma once

#define TARVELO_DEFINITION_KERNEL
#define TARVELO_SSE2_KERNEL
#define TARVELO_FMA3_KERNEL __attribute__((target("fma")))
#define TARVELO_AVX2_KERNEL __attribute__((target("avx2,fma")))
#define TARVELO_AVX512_KERNEL __attribute__((target("avx512f,avx512dq,avx2,fma")))
// Advanced SIMD is part of every 64-bit ARM target.
#define TARVELO_NEON_KERNEL
