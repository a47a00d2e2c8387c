// The library's lifetime on Windows: its entry point, which stops the
// monitor window's thread (which paints from the error history) when the
// library is unloaded, before the process-wide objects of api/ and
// monitor/ (the registry, network_registry.cpp; the history,
// mse_history.cpp) are destroyed, and frees what the C++ runtime would
// leave behind. The objects themselves are constructed before the entry
// point runs for the load, so they exist before any export can be called;
// neither refers to the other, so their order does not matter.
#include "monitor/monitor.h"

#if defined(_WIN32)
#include <windows.h>

// Frees the C++ runtime's emergency exception buffer (libstdc++).
namespace __gnu_cxx {
void __freeres() noexcept;
}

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
