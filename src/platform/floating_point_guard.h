// The floating-point environment every export runs the engine under.
//
// A host may run with another rounding mode, flush-to-zero or
// denormals-are-zero, a reduced x87 precision, or floating-point exceptions
// unmasked (the default of some Windows compilers' runtimes). The engine's
// bits must not depend on that, and its overflows and NaNs must never trap
// into the host. So each export switches to the default environment (round
// to nearest, no flushing, every exception masked, 64-bit x87 precision) and
// gives the host back exactly its own state on return, sticky flags included:
// flags raised inside the library do not reach the host.
#pragma once

#include <cstdint>

#include "architecture.h"

#if !defined(TARVELO_X86_64) && !defined(TARVELO_AARCH64)
#include <cfenv>
#endif

namespace tarvelo {

class FloatingPointGuard {
 public:
#if defined(TARVELO_X86_64)
  // The MXCSR is written only when something differs: on entry when the
  // host's controls are not the engine's, on return when the engine raised
  // a flag the host had not (a host that has ever seen an inexact result
  // usually has them all), so a typical call costs two reads and no write.
  FloatingPointGuard() noexcept {
    asm volatile("stmxcsr %0" : "=m"(host_mxcsr_));
    asm volatile("fnstcw %0" : "=m"(host_x87_control_));
    if ((host_mxcsr_ & ~kMxcsrFlags) != kEngineMxcsr) {
      std::uint32_t engine_mxcsr = kEngineMxcsr | (host_mxcsr_ & kMxcsrFlags);
      asm volatile("ldmxcsr %0" : : "m"(engine_mxcsr) : "memory");
    }
    if (host_x87_control_ != kEngineX87Control) {
      std::uint16_t engine_control = kEngineX87Control;
      asm volatile("fldcw %0" : : "m"(engine_control) : "memory");
    }
  }
  ~FloatingPointGuard() {
    std::uint32_t now;
    asm volatile("stmxcsr %0" : "=m"(now) : : "memory");
    if (now != host_mxcsr_) asm volatile("ldmxcsr %0" : : "m"(host_mxcsr_) : "memory");
    if (host_x87_control_ != kEngineX87Control) asm volatile("fldcw %0" : : "m"(host_x87_control_) : "memory");
  }

 private:
  // The six sticky exception flags.
  static constexpr std::uint32_t kMxcsrFlags = 0x3F;
  // All six exceptions masked, round to nearest, FTZ and DAZ off.
  static constexpr std::uint32_t kEngineMxcsr = 0x1F80;
  // All exceptions masked, 64-bit precision, round to nearest.
  static constexpr std::uint16_t kEngineX87Control = 0x037F;
  std::uint32_t host_mxcsr_;
  std::uint16_t host_x87_control_;
#elif defined(TARVELO_AARCH64)
  // FPCR holds the controls, FPSR the sticky flags. As on x86-64, each is
  // written only when something differs: FPCR on entry when the host's
  // controls are not the engine's (writing it can wait for the pipeline to
  // drain), FPSR on return when the engine raised a flag the host had not.
  FloatingPointGuard() noexcept {
    asm volatile("mrs %0, fpcr" : "=r"(host_fpcr_));
    asm volatile("mrs %0, fpsr" : "=r"(host_fpsr_));
    if ((host_fpcr_ & kEngineControls) != 0) {
      const std::uint64_t engine_fpcr = host_fpcr_ & ~kEngineControls;
      asm volatile("msr fpcr, %0" : : "r"(engine_fpcr) : "memory");
    }
  }
  ~FloatingPointGuard() {
    std::uint64_t now;
    asm volatile("mrs %0, fpsr" : "=r"(now) : : "memory");
    if (now != host_fpsr_) asm volatile("msr fpsr, %0" : : "r"(host_fpsr_) : "memory");
    if ((host_fpcr_ & kEngineControls) != 0) asm volatile("msr fpcr, %0" : : "r"(host_fpcr_) : "memory");
  }

 private:
  // The FPCR bits the engine needs clear: FIZ (0), AH (1) and NEP (2) of
  // the alternate handling extension, the six trap enables (8-12, 15),
  // FZ16 (19), the rounding mode (22-23: round to nearest is 00), FZ (24,
  // flush-to-zero) and DN (25, default NaN). The rest (length and stride,
  // the half-precision format) does not touch doubles and stays the host's.
  static constexpr std::uint64_t kEngineControls =
      0x7 | (0x1Full << 8) | (1ull << 15) | (1ull << 19) | (0x3ull << 22) | (1ull << 24) | (1ull << 25);
  std::uint64_t host_fpcr_;
  std::uint64_t host_fpsr_;
#else
  FloatingPointGuard() noexcept {
    std::fegetenv(&host_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~FloatingPointGuard() { std::fesetenv(&host_); }

 private:
  std::fenv_t host_;
#endif

 public:
  FloatingPointGuard(const FloatingPointGuard &) = delete;
  FloatingPointGuard &operator=(const FloatingPointGuard &) = delete;
};

}  // namespace tarvelo
