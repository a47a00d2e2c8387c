// The history exports. They cannot fail; a push that finds no memory to
// grow the history is dropped.
#include "../../include/tarvelo.h"
#include "mse_history.h"

using namespace tarvelo;

namespace {
template <typename Change>
void change_history(Change change) noexcept {
  try {
    change(mse_history());
  } catch (...) {
  }
}
}  // namespace

extern "C" {

void NN_MSE_Push(double v) {
  change_history([v](MseHistory &history) { history.push(v); });
}

void NN_MSE_Clear(void) {
  change_history([](MseHistory &history) { history.clear(); });
}

void NN_MSE_SetMaxPoints(int n) {
  change_history([n](MseHistory &history) { history.set_max_points(n); });
}

void NN_MSE_SetAutoScale(int on, double min, double max) {
  change_history([=](MseHistory &history) { history.set_auto_scale(on != 0, min, max); });
}

}  // extern "C"
