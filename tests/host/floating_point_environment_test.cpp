// Hosts run with all kinds of floating-point environments: another rounding
// mode, flush-to-zero with denormals-are-zero, a 24-bit x87 precision,
// default NaNs, or exceptions unmasked (the default of some Windows
// compilers' runtimes).
// Whatever the host's environment, every export must give the same bits as
// under the default one, never trap, and hand the host back its environment
// exactly, sticky flags included.
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "support/doubles.h"

namespace {

#if defined(__aarch64__)
// 64-bit ARM: FPCR holds the controls, FPSR the sticky flags.
struct HostState {
  std::uint64_t fpcr, fpsr;
  bool operator==(const HostState &o) const { return fpcr == o.fpcr && fpsr == o.fpsr; }
};
std::ostream &operator<<(std::ostream &out, const HostState &s) {
  return out << std::hex << "FPCR 0x" << s.fpcr << ", FPSR 0x" << s.fpsr << std::dec;
}

// FPCR: rounding 22-23 (01 up, 10 down, 11 toward zero), FZ 24, DN 25,
// trap enables 8-12 and 15 (invalid 8, divide-by-zero 9, overflow 10). Most
// processors, and qemu, keep the trap enables at zero: a host cannot unmask
// what the hardware does not trap, and the check reads back what it got.
constexpr std::uint64_t kTrapInvalidDivideOverflow = (1u << 8) | (1u << 9) | (1u << 10);
// FPSR: a sticky flag the host already has (inexact, 4) must survive too.
constexpr std::uint64_t kInexactFlag = 1u << 4;

struct Environment {
  const char *name;
  HostState state;
};
const Environment kEnvironments[] = {
    {"toward zero", {3u << 22, 0}},
    {"upward", {1u << 22, 0}},
    {"downward", {2u << 22, 0}},
    {"flush to zero", {1u << 24, 0}},
    {"default NaN", {1u << 25, 0}},
    {"invalid, divide-by-zero and overflow trapped", {kTrapInvalidDivideOverflow, 0}},
    {"inexact already raised", {0, kInexactFlag}},
    {"all at once", {(3u << 22) | (1u << 24) | (1u << 25) | kTrapInvalidDivideOverflow, kInexactFlag}},
};

HostState read_state() {
  HostState s;
  asm volatile("mrs %0, fpcr" : "=r"(s.fpcr));
  asm volatile("mrs %0, fpsr" : "=r"(s.fpsr));
  return s;
}
void set_state(const HostState &s) {
  asm volatile("msr fpcr, %0" : : "r"(s.fpcr) : "memory");
  asm volatile("msr fpsr, %0" : : "r"(s.fpsr) : "memory");
}
#else
// x86-64: the SSE unit's MXCSR (controls and sticky flags) and the x87
// control word.
struct HostState {
  std::uint32_t mxcsr;
  std::uint16_t x87_control;
  bool operator==(const HostState &o) const { return mxcsr == o.mxcsr && x87_control == o.x87_control; }
};
std::ostream &operator<<(std::ostream &out, const HostState &s) {
  return out << std::hex << "MXCSR 0x" << s.mxcsr << ", x87 control 0x" << s.x87_control << std::dec;
}

constexpr std::uint32_t kDefaultMxcsr = 0x1F80;
constexpr std::uint16_t kDefaultX87 = 0x037F;
// MXCSR: rounding 13-14 (01 down, 10 up, 11 toward zero), FTZ 15, DAZ 6,
// masks 7-12 (invalid 7, divide-by-zero 9, overflow 10).
constexpr std::uint32_t kUnmaskInvalidDivideOverflow = (1u << 7) | (1u << 9) | (1u << 10);
// x87: precision 8-9 (00 is 24 bits), masks 0-5 (invalid 0, zero-divide 2, overflow 3).
constexpr std::uint16_t kX87Unmask = (1u << 0) | (1u << 2) | (1u << 3);

struct Environment {
  const char *name;
  HostState state;
};
const Environment kEnvironments[] = {
    {"toward zero", {kDefaultMxcsr | (3u << 13), kDefaultX87 | (3u << 10)}},
    {"upward", {kDefaultMxcsr | (2u << 13), kDefaultX87 | (2u << 10)}},
    {"downward", {kDefaultMxcsr | (1u << 13), kDefaultX87 | (1u << 10)}},
    {"flush to zero, denormals are zero", {kDefaultMxcsr | (1u << 15) | (1u << 6), kDefaultX87}},
    {"x87 24-bit precision", {kDefaultMxcsr, static_cast<std::uint16_t>(kDefaultX87 & ~(3u << 8))}},
    {"invalid, divide-by-zero and overflow unmasked",
     {kDefaultMxcsr & ~kUnmaskInvalidDivideOverflow, static_cast<std::uint16_t>(kDefaultX87 & ~kX87Unmask)}},
    {"all at once",
     {((kDefaultMxcsr | (3u << 13) | (1u << 15) | (1u << 6)) & ~kUnmaskInvalidDivideOverflow),
      static_cast<std::uint16_t>((kDefaultX87 | (3u << 10)) & ~(3u << 8) & ~kX87Unmask)}},
};

HostState read_state() {
  HostState s;
  asm volatile("stmxcsr %0" : "=m"(s.mxcsr));
  asm volatile("fnstcw %0" : "=m"(s.x87_control));
  return s;
}
void set_state(const HostState &s) {
  asm volatile("fnclex");
  asm volatile("fldcw %0" : : "m"(s.x87_control));
  asm volatile("ldmxcsr %0" : : "m"(s.mxcsr));
}
#endif

using test_support::bits;

// Drives every export with extreme and non-finite data on networks of every
// activation, recording every result as bits, and checking after each call
// that the host's environment is exactly as it set it. Touches no double
// arithmetic itself, so that it raises nothing on its own.
class Scenario {
 public:
  Scenario(const TarveloApi &nn, const HostState &host) : nn_(nn), host_(host) {}

  std::vector<std::uint64_t> run() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inputs[][3] = {{0.5, -0.25, 0.125},   {1e308, -1e308, 1e-310},
                                {inf, -inf, nan},      {0x1p-1074, -0x1p-1060, 0x1p-1022},
                                {-745.5, 709.9, -0.0}, {20.0, -19.5, 3e-9}};
    const double targets[][2] = {{0.25, -0.5},     {1e308, -1e308}, {nan, inf},
                                 {0x1p-1074, 0.0}, {-1.0, 1.0},     {0.75, 0.125}};
    const double rates[] = {0.1, 1e300, -1e300, inf, nan, 0x1p-1070};
    for (int act = 0; act <= 5; ++act) {
      const int h = nn_.Create();
      double last_error = 0;
      record(h > 0);  // the handle itself grows from run to run
      record(nn_.AddDense(h, 3, 4, act));
      record(nn_.AddDense(h, 4, 2, (act + 2) % 5));
      record(nn_.InputSize(h));
      record(nn_.OutputSize(h));
      for (int i = 0; i < 6; ++i) {
        double y[2] = {0, 0}, mse = 0;
        record(nn_.Forward(h, inputs[i], 3, y, 2));
        record(y[0]);
        record(y[1]);
        record(nn_.TrainOne(h, inputs[(i + 1) % 6], 3, targets[i], 2, rates[i], &mse));
        record(mse);
        record(nn_.TrainOne(h, inputs[0], 3, targets[0], 2, 0.05, &mse));
        record(mse);
        last_error = mse;
      }
      double Y[12], mean = 0;
      record(nn_.ForwardBatch(h, &inputs[0][0], 6, 3, Y, 2));
      for (double v : Y) record(v);
      record(nn_.TrainBatch(h, &inputs[0][0], 4, 3, &targets[0][0], 2, 0.01, &mean));
      record(mean);
      double w[12], b[4];
      record(nn_.GetWeights(h, 0, w, 12, b, 4));
      for (double v : w) record(v);
      for (double v : b) record(v);
      record(nn_.SetWeights(h, 0, w, 12, b, 4));
      record(nn_.SetWeights(h, 1, w, 12, b, 4));  // wrong size: refused
      nn_.MSE_Push(last_error);
      check();
      nn_.MSE_SetAutoScale(0, -inf, nan);
      check();
      nn_.MSE_SetMaxPoints(-5);
      check();
      nn_.MSE_Clear();
      check();
      nn_.Free(h);
      check();
    }
    return results_;
  }

 private:
  void check() { EXPECT_EQ(read_state(), host_) << "after call " << results_.size(); }
  void record(double v) {
    check();
    results_.push_back(bits(v));
  }
  void record(bool v) {
    check();
    results_.push_back(v ? 1 : 0);
  }
  void record(int v) {
    check();
    results_.push_back(static_cast<std::uint64_t>(v));
  }

  const TarveloApi &nn_;
  HostState host_;
  std::vector<std::uint64_t> results_;
};

class FloatingPointEnvironment : public LoadedLibrary {};

TEST_F(FloatingPointEnvironment, EveryExportGivesTheDefaultBitsLeavesTheHostsStateAndNeverTraps) {
  std::vector<std::uint64_t> reference;
  on_fresh_thread([&] { reference = Scenario(nn, read_state()).run(); });
  ASSERT_FALSE(reference.empty());
  for (const Environment &e : kEnvironments) {
    std::vector<std::uint64_t> results;
    on_fresh_thread([&] {
      const HostState saved = read_state();
      set_state(e.state);
      // What the processor took: a bit it does not implement reads back 0.
      const HostState host = read_state();
      results = Scenario(nn, host).run();
      set_state(saved);
    });
    ASSERT_EQ(results.size(), reference.size()) << e.name;
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < results.size(); ++i)
      if (results[i] != reference[i] && differing++ == 0) first = i;
    EXPECT_EQ(differing, 0u) << e.name << ": " << differing << " of " << results.size()
                             << " results differ from the default environment's, the first at " << first;
  }
}

}  // namespace
