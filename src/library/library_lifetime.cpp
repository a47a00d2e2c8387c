// The library's lifetime: its process-wide state, created when the library
// is loaded and destroyed when it is unloaded, and the Windows entry point.
//
// Order matters. Both objects are constructed before the entry point runs
// for the load, so they exist before any export can be called. At unload
// the entry point first stops the monitor window's thread (which paints
// from the history); only after it has returned are the objects destroyed,
// in reverse order of construction: the history first, then the registry,
// which frees every network still registered.
#include "api/network_registry.h"
#include "monitor/monitor.h"
#include "monitor/mse_history.h"

#if defined(_WIN32)
#include <windows.h>

// Frees the C++ runtime's emergency exception buffer (libstdc++).
namespace __gnu_cxx {
void __freeres() noexcept;
}
#endif

namespace tarvelo {
namespace {
NetworkRegistry g_registry;
MseHistory g_history;
}  // namespace

NetworkRegistry &network_registry() { return g_registry; }
MseHistory &mse_history() { return g_history; }

}  // namespace tarvelo

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
  } else if (reason == DLL_PROCESS_DETACH) {
    tarvelo::stop_monitor();
    // The C++ runtime linked into this DLL keeps an emergency buffer for
    // exceptions that nothing frees at unload; a host that loads and frees
    // the library repeatedly would lose it each time. No exception can be
    // thrown from here on.
    if (reserved == nullptr) __gnu_cxx::__freeres();
  }
  return TRUE;
}
#endif
