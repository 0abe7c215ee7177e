/*
 * Keeps one process-wide flag; relaxed order is enough because no other data is passed along with
 * it, and being lock-free suits signal handlers.
 */
#include "common/stop_signal.hpp"

#include <atomic>

namespace common {
namespace {

std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void request_stop() noexcept {
  stop.store(true, std::memory_order_relaxed);
}
bool stop_requested() noexcept {
  return stop.load(std::memory_order_relaxed);
}
void clear_stop_request() noexcept {
  stop.store(false, std::memory_order_relaxed);
}

}  // namespace common
