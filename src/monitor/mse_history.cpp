#include "mse_history.h"

#include <algorithm>

namespace tarvelo {
namespace {
// Constructed while the library loads, before any export can be called,
// and destroyed when it unloads, after the entry point has stopped the
// monitor window's thread, which paints from it (library_lifetime.cpp).
MseHistory g_history;
}  // namespace

MseHistory &mse_history() { return g_history; }

void MseHistory::trim() {
  while (values_.size() > max_points_) values_.pop_front();
}

void MseHistory::push(double v) {
  std::lock_guard<Mutex> guard(lock_);
  values_.push_back(v);
  trim();
}

void MseHistory::clear() {
  std::lock_guard<Mutex> guard(lock_);
  values_.clear();
}

void MseHistory::set_max_points(std::int32_t n) {
  const std::uint64_t m = static_cast<std::uint64_t>(std::max(n, kMinMaxPoints));
  std::lock_guard<Mutex> guard(lock_);
  max_points_ = m;
  trim();
}

void MseHistory::set_auto_scale(bool on, double min, double max) {
  std::lock_guard<Mutex> guard(lock_);
  auto_scale_ = on;
  if (!on) {
    fixed_min_ = min;
    fixed_max_ = max;
  }
}

HistorySnapshot MseHistory::snapshot() const {
  std::lock_guard<Mutex> guard(lock_);
  HistorySnapshot copy;
  copy.values.assign(values_.begin(), values_.end());
  copy.auto_scale = auto_scale_;
  copy.fixed_min = fixed_min_;
  copy.fixed_max = fixed_max_;
  return copy;
}

}  // namespace tarvelo
