// The monitor window and its thread.
//
// The window lives on a thread of the library's own, started by the first
// NN_MSE_Show(1). Unloading the library stops that thread. Two things make
// unloading delicate:
// - DllMain runs under the loader lock, and a thread cannot finish exiting
//   while another holds it, so waiting for the thread handle during
//   FreeLibrary always times out. The thread instead signals when it has
//   left its message loop, and the wait ends then.
// - The code is unmapped right after DllMain returns, while the thread's
//   window and the registered class still exist (the system destroys the
//   window only when the thread has exited). So the thread points both at
//   DefWindowProcW before it leaves, and the next load unregisters the stale
//   class, or repairs a window created from it, before using it.
#include <windows.h>

#include <atomic>

#include "chart_painter_win32.h"
#include "monitor.h"
#include "platform/floating_point_guard.h"

namespace tarvelo {
namespace {

constexpr wchar_t kClassName[] = L"NNMSEWindowClass";
constexpr wchar_t kTitle[] = L"Oskelt_Tarvelo \u2014 MSE";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMilliseconds = 50;
constexpr DWORD kStopWaitMilliseconds = 1000;
// Time a stopping thread gets, after it has signalled, to run its last
// instructions inside the library before the code is unmapped.
constexpr DWORD kLastInstructionsMilliseconds = 20;
// Bound on how long the first NN_MSE_Show waits for the window to exist.
constexpr DWORD kStartWaitMilliseconds = 10000;

std::atomic<bool> g_started{false};
std::atomic<bool> g_visible{false};
HANDLE g_thread = nullptr;
DWORD g_thread_id = 0;
HANDLE g_loop_running = nullptr;   // set when the thread is in its message loop
HANDLE g_loop_finished = nullptr;  // set when the thread has left it
std::atomic<HWND> g_monitor_window{nullptr};

void on_create(HWND window) {
  g_monitor_window.store(window);
  SetTimer(window, kRefreshTimer, kRefreshMilliseconds, nullptr);
}

LRESULT CALLBACK monitor_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: on_create(window); return 0;
    case WM_TIMER: InvalidateRect(window, nullptr, FALSE); return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      paint_chart(dc, client);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_CLOSE:
      g_visible.store(false);
      ShowWindow(window, SW_HIDE);
      return 0;
    case WM_DESTROY:
      KillTimer(window, kRefreshTimer);
      PostQuitMessage(0);
      return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The module whose code holds the window procedure (the library, or a
// program it is linked into), for which the window class is registered.
HINSTANCE this_module() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&monitor_window_proc), &module);
  return module;
}

HWND create_monitor_window() {
  const HINSTANCE module = this_module();
  // A class left behind by an earlier load of the library at the same
  // address would carry a window procedure in unmapped code.
  UnregisterClassW(kClassName, module);
  WNDCLASSW window_class = {};
  window_class.style = 0;
  window_class.lpfnWndProc = monitor_window_proc;
  window_class.hInstance = module;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszClassName = kClassName;
  RegisterClassW(&window_class);

  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, kTitle, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                CW_USEDEFAULT, CW_USEDEFAULT, 520, 260, nullptr, nullptr, module, nullptr);
  if (window != nullptr &&
      GetWindowLongPtrW(window, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&monitor_window_proc)) {
    // The stale class could not be unregistered yet (its old window was
    // still being destroyed): repair the class and this window instead.
    SetClassLongPtrW(window, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(&monitor_window_proc));
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&monitor_window_proc));
    on_create(window);
  }
  return window;
}

DWORD WINAPI monitor_thread_body(LPVOID) {
  const FloatingPointGuard environment;  // the chart's arithmetic, as the engine's
  HWND window = create_monitor_window();
  g_monitor_window.store(window);
  if (window != nullptr) {
    ShowWindow(window, g_visible.load() ? SW_SHOW : SW_HIDE);
    UpdateWindow(window);
  }
  SetEvent(g_loop_running);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  g_monitor_window.store(nullptr);
  if (window != nullptr) {
    // Quick, non-blocking, and nothing left pointing into this library.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
    SetClassLongPtrW(window, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
  }
  SetEvent(g_loop_finished);
  return 0;
}

void start_monitor_thread() {
  g_loop_running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_loop_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_loop_running == nullptr || g_loop_finished == nullptr) return;
  DWORD id = 0;
  g_thread = CreateThread(nullptr, 0, monitor_thread_body, nullptr, 0, &id);
  if (g_thread == nullptr) return;
  g_thread_id = id;
  // Until the thread is in its loop it runs library code that the stop
  // requests cannot reach; an unload right after this call must not find it
  // there, so the first show returns once the window is up.
  HANDLE started_or_gone[] = {g_loop_running, g_thread};
  WaitForMultipleObjects(2, started_or_gone, FALSE, kStartWaitMilliseconds);
}

void close_handle(HANDLE &handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

void stop_monitor() noexcept {
  if (!g_started.load()) return;
  HWND window = g_monitor_window.load();
  if (window != nullptr) PostMessageW(window, WM_DESTROY, 0, 0);
  if (g_thread_id != 0) PostThreadMessageW(g_thread_id, WM_QUIT, 0, 0);
  if (g_thread != nullptr) {
    // Ends as soon as the thread has left its loop (or is gone, as at
    // process exit), within the one-second bound.
    HANDLE finished_or_gone[] = {g_loop_finished, g_thread};
    const DWORD start = GetTickCount();
    if (WaitForMultipleObjects(2, finished_or_gone, FALSE, kStopWaitMilliseconds - kLastInstructionsMilliseconds) ==
        WAIT_OBJECT_0) {
      WaitForSingleObject(g_thread, kLastInstructionsMilliseconds);
    } else {
      const DWORD spent = GetTickCount() - start;
      if (spent < kStopWaitMilliseconds) WaitForSingleObject(g_thread, kStopWaitMilliseconds - spent);
    }
  }
  close_handle(g_thread);
  close_handle(g_loop_running);
  close_handle(g_loop_finished);
  g_thread_id = 0;
  g_monitor_window.store(nullptr);
  g_started.store(false);
  g_visible.store(false);
}

void request_repaint(bool erase) noexcept {
  HWND window = g_monitor_window.load();
  if (window != nullptr) InvalidateRect(window, nullptr, erase ? TRUE : FALSE);
}

void show_monitor(bool show) noexcept {
  if (!show) {
    g_visible.store(false);
    HWND window = g_monitor_window.load();
    if (window != nullptr) ShowWindow(window, SW_HIDE);
    return;
  }
  if (!g_started.exchange(true)) {
    g_visible.store(true);
    start_monitor_thread();
  }
  g_visible.store(true);
  HWND window = g_monitor_window.load();
  if (window != nullptr) {
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
  }
}

}  // namespace tarvelo
