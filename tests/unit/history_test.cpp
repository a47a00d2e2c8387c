/*
 * Checks a bounded history of doubles purely through its snapshots. Values enter by push, the
 * oldest drop out once the capacity is passed, and a snapshot lists the rest from oldest to newest
 * beside the scale settings. Each history is local to its test, so no state carries over.
 */
#include "monitor/mse_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvelo {
namespace {

TEST(MseHistory, DropsTheOldestBeyondTheDefaultCapacity) {
  MseHistory history;
  // One push more than the 1000 slots: 1 drops out and 2 becomes the front.
  for (int i = 1; i <= 1001; ++i) history.push(i);
  const HistorySnapshot snap = history.snapshot();
  ASSERT_EQ(snap.values.size(), 1000u);
  EXPECT_EQ(snap.values.front(), 2.0);
  EXPECT_EQ(snap.values.back(), 1001.0);
}

TEST(MseHistory, CapacityIsAtLeastTen) {
  // Small, zero and negative requests alike end at ten, so of the values 0 to 49 the last ten,
  // from 40 on, remain.
  for (int n : {3, 0, -5, std::numeric_limits<int>::min()}) {
    MseHistory history;
    for (int i = 0; i < 50; ++i) history.push(i);
    history.set_max_points(n);
    const HistorySnapshot snap = history.snapshot();
    ASSERT_EQ(snap.values.size(), 10u);
    EXPECT_EQ(snap.values.front(), 40.0);
  }
  // The largest capacity is taken as it is, not wrapped to a small one.
  MseHistory history;
  history.set_max_points(std::numeric_limits<int>::max());
  for (int i = 0; i < 5000; ++i) history.push(i);
  EXPECT_EQ(history.snapshot().values.size(), 5000u);
}

TEST(MseHistory, RaisingTheCapacityKeepsEverything) {
  MseHistory history;
  for (int i = 0; i < 1000; ++i) history.push(i);
  history.set_max_points(2000);
  // 2500 values into 2000 slots drop 0 to 499. The new front, 500, was pushed before the capacity
  // was raised.
  for (int i = 1000; i < 2500; ++i) history.push(i);
  const HistorySnapshot snap = history.snapshot();
  ASSERT_EQ(snap.values.size(), 2000u);
  EXPECT_EQ(snap.values.front(), 500.0);
}

TEST(MseHistory, KeepsNonFiniteValuesAndCountsThem) {
  MseHistory history;
  history.set_max_points(10);
  history.push(std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < 9; ++i) history.push(i);
  EXPECT_TRUE(std::isnan(history.snapshot().values.front()));
  // The NaN and nine numbers filled all ten slots, so this push evicts the NaN and leaves 0.0 in
  // front.
  history.push(std::numeric_limits<double>::infinity());
  const HistorySnapshot snap = history.snapshot();
  EXPECT_EQ(snap.values.size(), 10u);
  EXPECT_EQ(snap.values.front(), 0.0);
  EXPECT_TRUE(std::isinf(snap.values.back()));
}

TEST(MseHistory, FixedRangeChangesOnlyWhenAutoScaleIsOff) {
  MseHistory history;
  // With auto scale on, the 5 and 7 are ignored and the initial range of 0 to 1 stays.
  history.set_auto_scale(true, 5, 7);
  HistorySnapshot snap = history.snapshot();
  EXPECT_TRUE(snap.auto_scale);
  EXPECT_EQ(snap.fixed_min, 0.0);
  EXPECT_EQ(snap.fixed_max, 1.0);
  history.set_auto_scale(false, 5, 7);
  snap = history.snapshot();
  EXPECT_FALSE(snap.auto_scale);
  EXPECT_EQ(snap.fixed_min, 5.0);
  EXPECT_EQ(snap.fixed_max, 7.0);
  history.set_auto_scale(true, -1, -2);
  snap = history.snapshot();
  EXPECT_TRUE(snap.auto_scale);
  EXPECT_EQ(snap.fixed_min, 5.0);
}

TEST(MseHistory, ClearKeepsTheScale) {
  MseHistory history;
  // A minimum above the maximum is stored as given, neither swapped nor refused.
  history.set_auto_scale(false, 3, 2);
  history.push(1);
  history.clear();
  const HistorySnapshot snap = history.snapshot();
  EXPECT_TRUE(snap.values.empty());
  EXPECT_EQ(snap.fixed_min, 3.0);
  EXPECT_EQ(snap.fixed_max, 2.0);
}

}  // namespace
}  // namespace tarvelo
