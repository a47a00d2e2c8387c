// Loads the built library afresh for every test, as a host does.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarvelo.h"
#include "tarvelo_loader.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#ifndef TARVELO_LIBRARY_PATH
#error "TARVELO_LIBRARY_PATH must name the library under test"
#endif

#if defined(_WIN32)
// Unloading stops the library's monitor thread, but the thread can only
// finish exiting once the loader lock is free, just after FreeLibrary
// returns. Under wine 8, a process that ends in that moment can die with
// SIGSEGV: its termination signals a thread that is already inside its own
// exit (a wine fault that plain hosts of threads meet too). So every test
// that unloads a library whose window was shown waits for that thread.

// The monitor windows of this process (other wine programs may show theirs).
inline std::vector<HWND> monitor_windows() {
  std::vector<HWND> found;
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"NNMSEWindowClass", nullptr)) != nullptr;) {
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    if (process == GetCurrentProcessId()) found.push_back(w);
  }
  return found;
}

// The threads of this process's monitor windows, opened for waiting.
inline std::vector<HANDLE> open_monitor_threads() {
  std::vector<HANDLE> threads;
  for (HWND w : monitor_windows()) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(w, nullptr));
    if (thread != nullptr) threads.push_back(thread);
  }
  return threads;
}

// Waits up to 5 s for each thread to end and closes it; false if one runs on.
inline bool wait_until_ended(const std::vector<HANDLE> &threads) {
  bool ended = true;
  for (HANDLE thread : threads) {
    ended = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0 && ended;
    CloseHandle(thread);
  }
  return ended;
}
#endif

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tarvelo_load(&nn, TARVELO_LIBRARY_PATH)) << TARVELO_LIBRARY_PATH; }
  void TearDown() override {
#if defined(_WIN32)
    const std::vector<HANDLE> monitor_threads = open_monitor_threads();
    tarvelo_unload(&nn);
    EXPECT_TRUE(wait_until_ended(monitor_threads)) << "the monitor thread still runs 5 s after the unload";
#else
    tarvelo_unload(&nn);
#endif
  }

  // Runs f on a new thread, whose weight generator is fresh.
  template <typename F>
  static void on_fresh_thread(F f) {
    std::thread(f).join();
  }

  TarveloApi nn{};
};
