// Loading and unloading the library over and over, as plug-in hosts do:
// unloading frees every network still registered, stops the monitor, and
// leaves no thread, handle or memory behind.
#include <chrono>
#include <cstdio>

#include "library_fixture.h"
#include "process_usage.h"

namespace {

constexpr long long kMegabyte = 1024 * 1024;

// The baseline is read after the load, so the growth below comes from the networks alone. Free is
// never called, which leaves all the freeing to the unload.
TEST(LibraryUnload, FreesEveryNetworkStillRegistered) {
  TarveloApi nn{};
  ASSERT_TRUE(tarvelo_load(&nn, TARVELO_LIBRARY_PATH));
  const ProcessUsage before = process_usage();
  for (int i = 0; i < 8; ++i) {
    const int h = nn.Create();
    ASSERT_TRUE(nn.AddDense(h, 1000, 1000, 1));  // 8 MB of weights each
  }
  const ProcessUsage loaded = process_usage();
  if (before.memory_bytes == 0 && loaded.memory_bytes == 0)
    GTEST_SKIP() << "the heap cannot be measured here (a sanitizer or valgrind replaces malloc)";
  // Eight networks hold 8 x 1000 x 1000 x 8 = 64,000,000 bytes of weights, just above the
  // 62,914,560 bytes of 60 MB.
  EXPECT_GT(loaded.memory_bytes, before.memory_bytes + 60 * kMegabyte);
  tarvelo_unload(&nn);
  const ProcessUsage after = process_usage();
  std::printf("memory: %lld MB with 8 networks, %lld MB after unloading\n", loaded.memory_bytes / kMegabyte,
              after.memory_bytes / kMegabyte);
  // The 4 MB of slack is about half of one network's weights, so even a single network left behind
  // would show.
  EXPECT_LT(after.memory_bytes, before.memory_bytes + 4 * kMegabyte);
}

TEST(LibraryUnload, HundredCyclesLeaveNothingBehind) {
  using Clock = std::chrono::steady_clock;
  ProcessUsage baseline{};
  double slowest_unload_ms = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    if (cycle == 5) baseline = settled_process_usage();  // after the first loads have warmed up the runtime
    TarveloApi nn{};
    ASSERT_TRUE(tarvelo_load(&nn, TARVELO_LIBRARY_PATH)) << "cycle " << cycle;
    for (int i = 0; i < 3; ++i) {
      const int h = nn.Create();
      ASSERT_EQ(h, i + 1) << "a fresh load starts its handles at 1";
      ASSERT_TRUE(nn.AddDense(h, 64, 64, 1) && nn.AddDense(h, 64, 8, 3));
    }
    nn.MSE_Push(0.5);
#if defined(_WIN32)
    // Cycles 0, 8, 16 show and then hide the window, cycles 4, 12, 20 leave it shown, and the odd
    // ones never open it, so unloading meets all three states.
    if (cycle % 4 == 0) nn.MSE_Show(1);
    if (cycle % 8 == 0) nn.MSE_Show(0);
#endif
    const auto start = Clock::now();
    tarvelo_unload(&nn);
    const double unload_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (unload_ms > slowest_unload_ms) slowest_unload_ms = unload_ms;
    EXPECT_LT(unload_ms, 1100.0) << "cycle " << cycle;
  }
  const ProcessUsage final_usage = settled_process_usage();
  std::printf(
      "100 cycles: slowest unload %.0f ms; memory %lld -> %lld KB, next handle %lld -> %lld, threads %lld -> %lld\n",
      slowest_unload_ms, baseline.memory_bytes / 1024, final_usage.memory_bytes / 1024, baseline.handle_probe,
      final_usage.handle_probe, baseline.threads, final_usage.threads);
  // From cycle 5 on, 95 cycles each leave 3 x (64 x 64 + 64 x 8) = 13,824 weights of 8 bytes to
  // the unload. Leaking them all would add about 10 MB, well past the 4 MB allowed.
  EXPECT_LT(final_usage.memory_bytes, baseline.memory_bytes + 4 * kMegabyte);
  EXPECT_LE(final_usage.handle_probe, baseline.handle_probe + 8 * 4);  // a few slots of slack
  // Outside Windows the probe and the thread count stay 0, so this check and the one before it
  // hold trivially there.
  EXPECT_LE(final_usage.threads, baseline.threads);
}

}  // namespace
