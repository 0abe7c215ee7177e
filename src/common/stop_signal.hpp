// A process-wide request to stop, set from a signal handler and read by long waits.
#pragma once

namespace common {

// Async-signal-safe.
void request_stop() noexcept;
bool stop_requested() noexcept;
// For tests.
void clear_stop_request() noexcept;

}  // namespace common
