#include "weight_generator.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tarvelo {
namespace {

#if defined(_WIN32)
// The generator state lives in a native TLS slot holding the state XOR 1,
// so that a thread's untouched slot (0) reads as the seed 1. mingw's
// thread_local would go through emulated TLS, which allocates per thread
// and is never released when the library is unloaded.
class GeneratorSlot {
 public:
  GeneratorSlot() : index_(TlsAlloc()) {}
  ~GeneratorSlot() {
    if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
  }
  std::uint32_t load() const {
    if (index_ == TLS_OUT_OF_INDEXES) return fallback_;
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(TlsGetValue(index_))) ^ 1u;
  }
  void store(std::uint32_t state) {
    if (index_ == TLS_OUT_OF_INDEXES) {
      fallback_ = state;  // no slot left in the process: one shared state
      return;
    }
    TlsSetValue(index_, reinterpret_cast<void *>(static_cast<std::uintptr_t>(state ^ 1u)));
  }

 private:
  DWORD index_;
  std::uint32_t fallback_ = 1;
};

GeneratorSlot g_generator;

std::uint32_t load_state() { return g_generator.load(); }
void store_state(std::uint32_t state) { g_generator.store(state); }
#else
thread_local std::uint32_t t_generator_state = 1;

std::uint32_t load_state() { return t_generator_state; }
void store_state(std::uint32_t state) { t_generator_state = state; }
#endif

}  // namespace

int crt_rand15() {
  const std::uint32_t state = load_state() * 214013u + 2531011u;
  store_state(state);
  return static_cast<int>((state >> 16) & 0x7FFF);
}

std::uint32_t generator_state() { return load_state(); }

}  // namespace tarvelo
