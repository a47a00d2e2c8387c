// What the library's lifetime offers the rest of the library.
#pragma once

#if defined(_WIN32)
#include <windows.h>

namespace tarvelo {
// This library's module handle, kept by the entry point at load.
HINSTANCE library_module();
}  // namespace tarvelo
#endif
