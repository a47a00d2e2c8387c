// The monitor window as a person sees and uses it, through the loaded DLL.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "process_usage.h"

namespace {

using Clock = std::chrono::steady_clock;

HWND find_monitor_window() {
  const std::vector<HWND> found = monitor_windows();
  return found.empty() ? nullptr : found.front();
}

// Polls until cond() holds or `seconds` pass; wine takes about 2 s to hide.
template <typename Cond>
bool eventually(Cond cond, double seconds = 6.0) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (cond()) return true;
    Sleep(20);
  }
  return cond();
}

// The thread count once the monitor threads of earlier loads have finished
// exiting (they leave the library at once but end a little later).
long long settled_thread_count() {
  long long count = thread_count();
  for (int tries = 0; tries < 20; ++tries) {
    Sleep(300);
    const long long now = thread_count();
    if (now == count) break;
    count = now;
  }
  return count;
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

class MonitorWindow : public LoadedLibrary {};

TEST_F(MonitorWindow, HideBeforeAnyShowStartsNothing) {
  find_monitor_window();  // wine may start a helper thread on first use of the window calls
  const long long threads = settled_thread_count();
  nn.MSE_Show(0);
  Sleep(200);
  EXPECT_EQ(find_monitor_window(), nullptr);
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(MonitorWindow, HasItsClassTitleStylesAndSize) {
  nn.MSE_Show(1);
  HWND window = find_monitor_window();
  ASSERT_NE(window, nullptr);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::wstring(title), L"Oskelt_Tarvelo \u2014 MSE");
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  const LONG_PTR wanted = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  EXPECT_EQ(style & wanted, wanted);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  RECT outer;
  GetWindowRect(window, &outer);
  EXPECT_EQ(outer.right - outer.left, 520);
  EXPECT_EQ(outer.bottom - outer.top, 260);
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
}

TEST_F(MonitorWindow, ConcurrentShowsStartExactlyOneThread) {
  const long long threads = settled_thread_count();
  std::atomic<bool> go{false};
  std::thread a([&] {
    while (!go) {
    }
    nn.MSE_Show(1);
  });
  std::thread b([&] {
    while (!go) {
    }
    nn.MSE_Show(1);
  });
  go = true;
  a.join();
  b.join();
  nn.MSE_Show(1);
  EXPECT_EQ(thread_count(), threads + 1);
  EXPECT_EQ(monitor_windows().size(), 1u);
}

TEST_F(MonitorWindow, CloseHidesAndShowBringsBackTheSameWindow) {
  nn.MSE_Push(0.5);
  nn.MSE_Show(1);
  HWND window = find_monitor_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) == FALSE; }));
  EXPECT_TRUE(IsWindow(window));
  nn.MSE_Show(1);
  EXPECT_EQ(find_monitor_window(), window);
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
  nn.MSE_Show(0);
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) == FALSE; }));
}

// True when the window's procedure lies inside the module's mapped image,
// that is, in code that is loaded now.
bool window_proc_inside(HWND window, HMODULE module) {
  MODULEINFO info{};
  if (!GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) return false;
  const auto proc = static_cast<ULONG_PTR>(GetWindowLongPtrW(window, GWLP_WNDPROC));
  const auto base = reinterpret_cast<ULONG_PTR>(info.lpBaseOfDll);
  return proc >= base && proc < base + info.SizeOfImage;
}

// Load, show, unload, load, show: the new window must run the new code,
// whether the library comes back at the same address or, because the old
// range is taken, at another one.
TEST(MonitorReload, NewWindowRunsTheNewlyLoadedCode) {
  void *blocker = nullptr;
  void *first_base = nullptr;
  for (int round = 0; round < 3; ++round) {
    TarveloApi nn{};
    ASSERT_TRUE(tarvelo_load(&nn, TARVELO_LIBRARY_PATH));
    HMODULE module = static_cast<HMODULE>(nn.module);
    if (round == 0) first_base = module;
    if (round == 1) {
      EXPECT_NE(static_cast<void *>(module), first_base) << "the library was not moved";
    }
    if (round == 2) {
      EXPECT_EQ(static_cast<void *>(module), first_base);
    }
    nn.MSE_Push(0.25);
    nn.MSE_Show(1);
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] {
      window = find_monitor_window();
      return window != nullptr && IsWindowVisible(window) && window_proc_inside(window, module);
    })) << "round "
        << round;
    const std::vector<HANDLE> monitor_threads = open_monitor_threads();
    const auto start = Clock::now();
    tarvelo_unload(&nn);
    EXPECT_LT(elapsed_ms(start), 1100.0) << "round " << round;
    EXPECT_TRUE(wait_until_ended(monitor_threads)) << "round " << round;
    if (round == 0) {
      // Keep the next load away from the address the library had.
      blocker = VirtualAlloc(first_base, 4096, MEM_RESERVE, PAGE_NOACCESS);
      ASSERT_NE(blocker, nullptr);
    }
    if (round == 1) VirtualFree(blocker, 0, MEM_RELEASE);
  }
}

// Unloading stops the monitor thread within the bound and frees every
// network, whether the window is shown, hidden, or was never shown.
TEST(MonitorUnload, FreeLibraryIsBoundedAndFreesEverything) {
  enum Mode { kNeverShown, kShown, kShownThenHidden };
  for (Mode mode : {kNeverShown, kShown, kShownThenHidden, kShown}) {
    const long long threads = settled_thread_count();
    const long long memory_before = committed_private_bytes();
    TarveloApi nn{};
    ASSERT_TRUE(tarvelo_load(&nn, TARVELO_LIBRARY_PATH));
    for (int i = 0; i < 4; ++i) {
      const int h = nn.Create();
      ASSERT_TRUE(nn.AddDense(h, 1000, 1000, 1));  // 8 MB each
    }
    EXPECT_GT(committed_private_bytes(), memory_before + 24 * 1024 * 1024);
    if (mode != kNeverShown) nn.MSE_Show(1);
    if (mode == kShownThenHidden) nn.MSE_Show(0);
    const std::vector<HANDLE> monitor_threads = open_monitor_threads();
    const auto start = Clock::now();
    tarvelo_unload(&nn);
    const double unload_ms = elapsed_ms(start);
    EXPECT_TRUE(wait_until_ended(monitor_threads)) << "mode " << mode;
    std::printf("unload after mode %d took %.0f ms\n", static_cast<int>(mode), unload_ms);
    EXPECT_LT(unload_ms, mode == kNeverShown ? 100.0 : 1100.0) << "mode " << mode;
    EXPECT_LT(committed_private_bytes(), memory_before + 16 * 1024 * 1024) << "mode " << mode;
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads; })) << "mode " << mode;
  }
}

}  // namespace
