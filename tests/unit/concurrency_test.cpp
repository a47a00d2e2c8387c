// Calls from many host threads at once, through the exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "monitor/mse_history.h"
#include "tarvelo.h"

namespace {

constexpr int kThreads = 4;

// Builds, trains and reads a 3-5-2 network; returns its trained weights.
std::vector<double> build_train_read() {
  const int h = NN_Create();
  std::vector<double> result;
  if (h == 0 || !NN_AddDense(h, 3, 5, 2) || !NN_AddDense(h, 5, 2, 0)) return result;
  const double X[6] = {0.1, -0.2, 0.3, 0.5, 0.4, -0.6}, T[4] = {0.2, 0.8, 0.7, 0.1};
  double mean = 0;
  for (int epoch = 0; epoch < 20; ++epoch)
    if (!NN_TrainBatch(h, X, 2, 3, T, 2, 0.2, &mean)) return result;
  std::vector<double> w(15), b(5);
  if (!NN_GetWeights(h, 0, w.data(), 15, b.data(), 5)) return result;
  result = w;
  result.insert(result.end(), b.begin(), b.end());
  result.push_back(mean);
  NN_Free(h);
  return result;
}

// Every thread starts its generator at the same seed, so threads doing the
// same work on their own networks must get the same bits, however the
// registry interleaves them.
TEST(Concurrency, ThreadsOnTheirOwnNetworksGetIdenticalResults) {
  std::vector<std::vector<std::vector<double>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&results, t] {
      for (int round = 0; round < 50; ++round) results[t].push_back(build_train_read());
    });
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), 50u);
    ASSERT_FALSE(results[t].front().empty());
    EXPECT_EQ(results[t], results[0]) << "thread " << t;
  }
  // Later rounds draw later generator values, so rounds differ.
  EXPECT_NE(results[0][0], results[0][1]);
}

// Overlapping calls on one network are serialised. Every call applies the
// same step (same sample, same rate), so any serial order of N calls leaves
// exactly the weights of N calls in a row; a torn step would not.
TEST(Concurrency, OverlappingCallsOnOneNetworkActAsSerialSteps) {
  const double x[2] = {0.3, -0.9}, t[1] = {0.4};
  auto make = [] {
    const int h = NN_Create();
    EXPECT_TRUE(NN_AddDense(h, 2, 1, 3));
    const double w[2] = {0.5, -0.25}, b[1] = {0.125};
    EXPECT_TRUE(NN_SetWeights(h, 0, w, 2, b, 1));
    return h;
  };
  const int serial = make(), shared = make();
  constexpr int kSteps = 2000;
  for (int i = 0; i < kThreads * kSteps; ++i) ASSERT_TRUE(NN_TrainOne(serial, x, 2, t, 1, 0.001, nullptr));
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) EXPECT_TRUE(NN_TrainOne(shared, x, 2, t, 1, 0.001, nullptr));
    });
  for (auto &thread : threads) thread.join();
  double ws[2], bs[1], wp[2], bp[1];
  ASSERT_TRUE(NN_GetWeights(serial, 0, ws, 2, bs, 1));
  ASSERT_TRUE(NN_GetWeights(shared, 0, wp, 2, bp, 1));
  EXPECT_EQ(ws[0], wp[0]);
  EXPECT_EQ(ws[1], wp[1]);
  EXPECT_EQ(bs[0], bp[0]);
  NN_Free(serial);
  NN_Free(shared);
}

// NN_Free while other threads are inside calls on the same network: the
// calls in flight finish on the living network, later ones are refused.
TEST(Concurrency, FreeWhileOthersUseTheNetwork) {
  for (int round = 0; round < 20; ++round) {
    const int h = NN_Create();
    ASSERT_TRUE(NN_AddDense(h, 16, 32, 1) && NN_AddDense(h, 32, 4, 3));
    std::atomic<bool> freed{false};
    std::atomic<int> refused_after_free{0}, accepted{0};
    std::vector<std::thread> users;
    for (int k = 0; k < 3; ++k)
      users.emplace_back([&] {
        std::vector<double> X(16 * 8, 0.25), T(4 * 8, 0.5), Y(4 * 8);
        for (int i = 0; i < 200; ++i) {
          const bool was_freed = freed.load();
          const bool ok = (i % 2) ? NN_TrainBatch(h, X.data(), 8, 16, T.data(), 4, 0.01, nullptr)
                                  : NN_ForwardBatch(h, X.data(), 8, 16, Y.data(), 4);
          if (ok) ++accepted;
          if (was_freed && !ok) ++refused_after_free;
          EXPECT_FALSE(was_freed && ok) << "a call started after NN_Free succeeded";
        }
      });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    NN_Free(h);
    freed = true;
    for (auto &user : users) user.join();
    EXPECT_EQ(NN_InputSize(h), 0);
  }
}

// Host threads push while another takes snapshots: every snapshot is
// within capacity and keeps each pusher's values in the order pushed.
TEST(Concurrency, PushesAndSnapshotsInterleaveConsistently) {
  NN_MSE_Clear();
  NN_MSE_SetMaxPoints(500);
  std::atomic<bool> done{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) NN_MSE_Push(t * 1e6 + i);
    });
  std::thread reader([&] {
    while (!done.load()) {
      const tarvelo::HistorySnapshot snap = tarvelo::mse_history().snapshot();
      ASSERT_LE(snap.values.size(), 500u);
      std::vector<double> last(kThreads, -1.0);
      for (double v : snap.values) {
        const int t = static_cast<int>(v / 1e6);
        ASSERT_GT(v, last[t]);
        last[t] = v;
      }
    }
  });
  for (auto &pusher : pushers) pusher.join();
  done = true;
  reader.join();
  EXPECT_EQ(tarvelo::mse_history().snapshot().values.size(), 500u);
  NN_MSE_SetMaxPoints(1000);
  NN_MSE_Clear();
}

}  // namespace
