// The monitor window as the rest of the library sees it. Builds without a
// window service implement these as no-ops.
#pragma once

namespace tarvelo {

// Shows (and brings to the front) or hides the monitor window; the first
// show starts the window's thread and returns once the window exists.
void show_monitor(bool show) noexcept;

// Asks the window, if it exists, to repaint; erase also clears its
// background first. Never blocks on the window's thread.
void request_repaint(bool erase) noexcept;

// Ends the window and its thread, waiting at most a second; called once, as
// the library is unloaded. Does nothing if the window was never shown.
void stop_monitor() noexcept;

}  // namespace tarvelo
