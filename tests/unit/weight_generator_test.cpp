#include "numerics/weight_generator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace tarvelo {
namespace {

TEST(CrtRand15, FreshThreadsStartFromTheSameFixedSeed) {
  std::vector<int> first, second;
  std::thread([&] {
    for (int i = 0; i < 5; ++i) first.push_back(crt_rand15());
  }).join();
  std::thread([&] {
    for (int i = 0; i < 5; ++i) second.push_back(crt_rand15());
  }).join();
  EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334, 26500, 19169}));
  EXPECT_EQ(first, second);
}

// Each draw advances the thread's state by the C runtime's formula and
// returns bits 16 to 30 of the new state, over many draws (on Windows the
// state lives in a TLS slot, stored XOR 1).
TEST(CrtRand15, EveryDrawFollowsTheFormula) {
  std::thread([] {
    std::uint32_t state = 1;
    ASSERT_EQ(generator_state(), state);
    for (int i = 0; i < 100000; ++i) {
      state = state * 214013u + 2531011u;
      ASSERT_EQ(crt_rand15(), static_cast<int>((state >> 16) & 0x7FFF)) << "draw " << i;
      ASSERT_EQ(generator_state(), state) << "draw " << i;
    }
  }).join();
}

}  // namespace
}  // namespace tarvelo
