// What the test process holds: memory, handles and threads, measured in
// ways that also work under wine (which reports no PrivateUsage and no
// handle count).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <malloc.h>
#endif

struct ProcessUsage {
  long long memory_bytes = 0;
  long long handle_probe = 0;  // Windows: the value a new handle gets
  long long threads = 0;       // Windows: threads of this process
};

#if defined(_WIN32)
// Committed private memory, summed over the address space.
inline long long committed_private_bytes() {
  long long total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (char *address = nullptr; VirtualQuery(address, &info, sizeof info) == sizeof info;
       address = static_cast<char *>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += static_cast<long long>(info.RegionSize);
    if (static_cast<char *>(info.BaseAddress) + info.RegionSize < address) break;
  }
  return total;
}

// Handles are handed out lowest free slot first, so a leak shows as a
// growing value for a fresh handle.
inline long long handle_probe() {
  HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const long long value = reinterpret_cast<long long>(probe);
  CloseHandle(probe);
  return value;
}

inline long long thread_count() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  long long count = 0;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count;
}

inline ProcessUsage process_usage() {
  ProcessUsage u;
  u.memory_bytes = committed_private_bytes();
  u.handle_probe = handle_probe();
  u.threads = thread_count();
  return u;
}

// Monitor threads of earlier loads leave the library at once but take a
// moment to end; wait until the thread count settles.
inline ProcessUsage settled_process_usage() {
  ProcessUsage u = process_usage();
  for (int tries = 0; tries < 20; ++tries) {
    Sleep(300);
    const ProcessUsage now = process_usage();
    if (now.threads == u.threads) return now;
    u = now;
  }
  return u;
}
#else
inline ProcessUsage process_usage() {
  const struct mallinfo2 info = mallinfo2();
  ProcessUsage u;
  u.memory_bytes = static_cast<long long>(info.uordblks + info.hblkhd);
  return u;
}
inline ProcessUsage settled_process_usage() { return process_usage(); }
#endif
