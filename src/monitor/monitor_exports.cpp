// The monitor's exports. They cannot fail; a push that finds no memory to
// grow the history is dropped.
#include "monitor.h"
#include "mse_history.h"
#include "platform/floating_point_guard.h"
#include "tarvelo.h"

using namespace tarvelo;

namespace {
// Changes the history, then asks the window to repaint. The request comes
// after the history's lock is released: the window's thread takes that lock
// to paint, so a request made under it could leave a host thread waiting on
// the window while holding it.
template <typename Change>
void change_history(bool erase, Change change) noexcept {
  const FloatingPointGuard environment;
  try {
    change(mse_history());
  } catch (...) {
  }
  request_repaint(erase);
}
}  // namespace

extern "C" {

void NN_MSE_Push(double v) {
  change_history(false, [v](MseHistory &history) { history.push(v); });
}

void NN_MSE_Clear(void) {
  change_history(true, [](MseHistory &history) { history.clear(); });
}

void NN_MSE_SetMaxPoints(int n) {
  change_history(true, [n](MseHistory &history) { history.set_max_points(n); });
}

void NN_MSE_SetAutoScale(int on, double min, double max) {
  change_history(true, [=](MseHistory &history) { history.set_auto_scale(on != 0, min, max); });
}

void NN_MSE_Show(int show) {
  const FloatingPointGuard environment;
  show_monitor(show != 0);
}

}  // extern "C"
