// The library's process-wide state. The registry is created before the
// history and therefore destroyed after it at unload; destroying the
// registry frees every network still registered.
#include "../api/network_registry.h"
#include "mse_history.h"

namespace tarvelo {
namespace {
NetworkRegistry g_registry;
MseHistory g_history;
}  // namespace

NetworkRegistry &network_registry() { return g_registry; }
MseHistory &mse_history() { return g_history; }

}  // namespace tarvelo
