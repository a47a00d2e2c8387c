// The bounded history of error values that the monitor chart plots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/mutex.h"

namespace tarvelo {

// A copy of the history taken in one go, for drawing without the lock.
struct HistorySnapshot {
  std::vector<double> values;  // oldest first
  bool auto_scale = true;
  double fixed_min = 0.0;
  double fixed_max = 1.0;
};

class MseHistory {
 public:
  static constexpr std::uint64_t kDefaultMaxPoints = 1000;
  static constexpr std::int32_t kMinMaxPoints = 10;

  // Every operation takes the history's lock for its own duration only.
  void push(double v);
  void clear();
  void set_max_points(std::int32_t n);  // capacity max(n, 10)
  void set_auto_scale(bool on, double min, double max);
  HistorySnapshot snapshot() const;

 private:
  void trim();

  mutable Mutex lock_;
  std::deque<double> values_;
  std::uint64_t max_points_ = kDefaultMaxPoints;
  bool auto_scale_ = true;
  double fixed_min_ = 0.0;
  double fixed_max_ = 1.0;
};

// The history of this load of the library.
MseHistory &mse_history();

}  // namespace tarvelo
