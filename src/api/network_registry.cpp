#include "network_registry.h"

#include <new>

namespace tarvelo {
namespace {
// Constructed while the library loads, before any export can be called,
// and destroyed when it unloads, freeing every network still registered.
NetworkRegistry g_registry;
}  // namespace

NetworkRegistry &network_registry() { return g_registry; }

std::int32_t NetworkRegistry::create() noexcept {
  try {
    auto entry = std::make_shared<NetworkEntry>();
    std::lock_guard<Mutex> guard(lock_);
    if (next_handle_ > kLastHandle) return 0;
    const auto h = static_cast<std::int32_t>(next_handle_);
    table_.emplace(h, std::move(entry));
    ++next_handle_;
    return h;
  } catch (...) {
    return 0;
  }
}

std::shared_ptr<NetworkEntry> NetworkRegistry::find(std::int32_t h) const noexcept {
  std::lock_guard<Mutex> guard(lock_);
  const auto it = table_.find(h);
  return it == table_.end() ? nullptr : it->second;
}

void NetworkRegistry::destroy(std::int32_t h) noexcept {
  std::shared_ptr<NetworkEntry> removed;
  {
    std::lock_guard<Mutex> guard(lock_);
    const auto it = table_.find(h);
    if (it == table_.end()) return;
    removed = std::move(it->second);
    table_.erase(it);
  }
  // `removed` goes out of scope here, outside the lock: freeing a large
  // network never holds up other threads' look-ups.
}

}  // namespace tarvelo
