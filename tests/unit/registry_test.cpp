/*
 * Checks the handle rules of NetworkRegistry: create() counts up from 1, gives 0 once the range is
 * used up, and find() gives null for a handle that is not live. The last test runs create() from
 * several threads at once.
 */
#include "api/network_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvelo {
namespace {

TEST(NetworkRegistry, IssuesIncreasingHandlesAndNeverReusesThem) {
  NetworkRegistry registry;
  EXPECT_EQ(registry.create(), 1);
  registry.destroy(1);
  EXPECT_EQ(registry.find(1), nullptr);
  EXPECT_EQ(registry.create(), 2);
  EXPECT_EQ(registry.create(), 3);
  registry.destroy(99);  // not live: ignored
  registry.destroy(2);
  // Destroying 2 again must be harmless and leave handle 3 live.
  registry.destroy(2);
  EXPECT_EQ(registry.find(2), nullptr);
  EXPECT_NE(registry.find(3), nullptr);
}

TEST(NetworkRegistry, ReturnsZeroOnceEveryHandleIsIssued) {
  // The argument is the first handle to issue, so only two creates succeed before exhaustion.
  NetworkRegistry registry(NetworkRegistry::kLastHandle - 1);
  EXPECT_EQ(registry.create(), 2147483646);
  EXPECT_EQ(registry.create(), 2147483647);
  EXPECT_EQ(registry.create(), 0);
  EXPECT_EQ(registry.create(), 0);
  EXPECT_EQ(registry.find(0), nullptr);
  EXPECT_NE(registry.find(2147483646), nullptr);
  EXPECT_NE(registry.find(2147483647), nullptr);
  registry.destroy(2147483647);
  EXPECT_EQ(registry.create(), 0);  // a freed handle is not handed out again
}

TEST(NetworkRegistry, FoundNetworkOutlivesItsDestruction) {
  NetworkRegistry registry;
  const int h = registry.create();
  std::shared_ptr<NetworkEntry> held = registry.find(h);
  ASSERT_TRUE(held->network.add_layer(2, 2, 3));
  registry.destroy(h);
  EXPECT_EQ(registry.find(h), nullptr);
  EXPECT_EQ(held->network.layer_count(), 1u);  // still usable by the call that held it
}

TEST(NetworkRegistry, ConcurrentCreatesGetDistinctHandles) {
  NetworkRegistry registry;
  // Sized before the threads start, so each captured reference stays valid and no two threads
  // share a vector.
  std::vector<std::vector<int>> handles(4);
  std::vector<std::thread> threads;
  for (auto &mine : handles)
    threads.emplace_back([&registry, &mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(registry.create());
    });
  for (auto &t : threads) t.join();
  // 4 threads times 1000 creates give handles 1 to 4000; index 0 stays unused.
  std::vector<bool> seen(4001, false);
  for (const auto &mine : handles)
    for (int h : mine) {
      // ASSERT leaves the test before an out-of-range handle could index seen.
      ASSERT_GE(h, 1);
      ASSERT_LE(h, 4000);
      EXPECT_FALSE(seen[h]);
      seen[h] = true;
    }
}

}  // namespace
}  // namespace tarvelo
