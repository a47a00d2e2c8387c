// Builds without a window service: the monitor window never exists, so
// there is nothing to repaint or show.
#include "../../include/tarvelo.h"
#include "mse_history.h"

namespace tarvelo {
void request_repaint(bool) noexcept {}
}  // namespace tarvelo

extern "C" void NN_MSE_Show(int) {}
