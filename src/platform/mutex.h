// The library's lock. On Windows it is a slim reader/writer lock: it needs
// no handle and no allocation, so a lock that is never destroyed explicitly
// (std::mutex over winpthread leaks a kernel object per lock used) leaves
// nothing behind when the library is unloaded, however often that happens.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace tarvelo {

#if defined(_WIN32)
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using Mutex = std::mutex;
#endif

}  // namespace tarvelo
