// The process-wide table from integer handles to the networks it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "model/network.h"
#include "platform/mutex.h"

namespace tarvelo {

// A registered network and the lock that serialises calls on it.
struct NetworkEntry {
  Mutex lock;
  Network network;
};

class NetworkRegistry {
 public:
  static constexpr std::int32_t kLastHandle = 2147483647;

  explicit NetworkRegistry(std::int64_t first_handle = 1) : next_handle_(first_handle) {}

  // Registers a new empty network and returns its handle, or 0 when every
  // handle has been issued or memory runs out. Handles are never reused.
  std::int32_t create() noexcept;

  // Shared ownership of the network for h, or null when h is not live. The
  // caller's share keeps the network alive through a concurrent destroy.
  std::shared_ptr<NetworkEntry> find(std::int32_t h) const noexcept;

  // Unregisters h; the network is destroyed once no call is using it.
  // A handle that is not live is ignored.
  void destroy(std::int32_t h) noexcept;

 private:
  mutable Mutex lock_;
  std::int64_t next_handle_;
  std::unordered_map<std::int32_t, std::shared_ptr<NetworkEntry>> table_;
};

// The registry of this load of the library.
NetworkRegistry &network_registry();

}  // namespace tarvelo
