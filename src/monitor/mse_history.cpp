#include "mse_history.h"

#include <algorithm>

namespace tarvelo {

void MseHistory::trim() {
  while (values_.size() > max_points_) values_.pop_front();
}

// Every change asks for a repaint after the lock is released: the window's
// thread takes the same lock to paint, so a request made under the lock
// could leave a host thread waiting on the window while holding it.

void MseHistory::push(double v) {
  {
    std::lock_guard<Mutex> guard(lock_);
    values_.push_back(v);
    trim();
  }
  request_repaint(false);
}

void MseHistory::clear() {
  {
    std::lock_guard<Mutex> guard(lock_);
    values_.clear();
  }
  request_repaint(true);
}

void MseHistory::set_max_points(std::int32_t n) {
  const std::uint64_t m = static_cast<std::uint64_t>(std::max(n, kMinMaxPoints));
  {
    std::lock_guard<Mutex> guard(lock_);
    max_points_ = m;
    trim();
  }
  request_repaint(true);
}

void MseHistory::set_auto_scale(bool on, double min, double max) {
  {
    std::lock_guard<Mutex> guard(lock_);
    auto_scale_ = on;
    if (!on) {
      fixed_min_ = min;
      fixed_max_ = max;
    }
  }
  request_repaint(true);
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

std::uint64_t MseHistory::max_points() const {
  std::lock_guard<Mutex> guard(lock_);
  return max_points_;
}

}  // namespace tarvelo
