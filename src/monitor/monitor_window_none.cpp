// Builds without a window service: the monitor window never exists, so
// there is nothing to show, repaint or stop.
#include "monitor.h"

namespace tarvelo {
void show_monitor(bool) noexcept {}
void request_repaint(bool) noexcept {}
void stop_monitor() noexcept {}
}  // namespace tarvelo
