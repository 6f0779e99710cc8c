#include "base/stall.h"

#include <atomic>
#include <thread>

namespace base {
namespace {

// Written by the watched thread only; read by the watched thread once it has seen its own id.
StallHook stallHook = nullptr;
void* stallContext = nullptr;
std::atomic<std::thread::id> watched{};

}  // namespace

void SetStallHook(StallHook hook, void* context) {
  if (hook == nullptr) {
    watched.store(std::thread::id(), std::memory_order_release);
    stallHook = nullptr;
    stallContext = nullptr;
    return;
  }
  stallHook = hook;
  stallContext = context;
  watched.store(std::this_thread::get_id(), std::memory_order_release);
}

void Stalling(bool waiting) {
  if (watched.load(std::memory_order_acquire) != std::this_thread::get_id()) return;
  if (stallHook != nullptr) stallHook(stallContext, waiting);
}

}  // namespace base
