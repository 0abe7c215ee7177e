/*
 * A first-in, first-out queue of run events under a mutex. Sender and receiver share ownership of
 * one channel, and try_recv returns nothing at once when it is empty.
 */
#include <mutex>

#include "platform/window_shell/window_shell.hpp"

namespace window_shell {

void EventChannel::send(RunEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::optional<RunEvent> EventChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  RunEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::pair<EventSender, EventReceiver> make_event_queue() {
  auto channel = std::make_shared<EventChannel>();
  return {EventSender{channel}, EventReceiver{channel}};
}

}  // namespace window_shell
