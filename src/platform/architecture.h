// The processor family this build is compiled for. x86-64 builds carry the
// kernel sets for its instruction sets (SSE2 to AVX-512) and read CPUID;
// other builds run the scalar definition only.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#define TARVELO_X86_64 1
#endif
