#include "cpu_features.h"

#include "architecture.h"

#if defined(TARVELO_X86_64)
#include <cpuid.h>
#elif defined(TARVELO_AARCH64) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace tarvelo {

#if defined(TARVELO_X86_64)
namespace {

// The extended register state the OS saves on a context switch (XCR0).
unsigned long long os_saved_state() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

}  // namespace

CpuFeatures read_cpu_features() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  features.sse2 = (edx & (1u << 26)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return features;
  const unsigned long long state = os_saved_state();
  const bool ymm_saved = (state & 0x6) == 0x6;    // xmm and ymm
  const bool zmm_saved = (state & 0xE6) == 0xE6;  // and opmask, zmm0-15 upper halves, zmm16-31
  if (!ymm_saved) return features;
  features.fma = (ecx & (1u << 12)) != 0;
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = (ebx & (1u << 5)) != 0;
  features.avx512f = zmm_saved && (ebx & (1u << 16)) != 0;
  features.avx512dq = zmm_saved && (ebx & (1u << 17)) != 0;
  return features;
}
#elif defined(TARVELO_AARCH64)
CpuFeatures read_cpu_features() {
  CpuFeatures features;
#if defined(__linux__)
  // The bits of <asm/hwcap.h>, spelt out so that an older kernel header
  // without the SVE bit still builds.
  constexpr unsigned long kHwcapAsimd = 1ul << 1, kHwcapSve = 1ul << 22;
  const unsigned long hwcap = getauxval(AT_HWCAP);
  features.asimd = (hwcap & kHwcapAsimd) != 0;
  features.sve = (hwcap & kHwcapSve) != 0;
#else
  features.asimd = true;  // part of every ARMv8-A processor's base profile
#endif
  return features;
}
#else
CpuFeatures read_cpu_features() { return CpuFeatures{}; }
#endif

}  // namespace tarvelo
