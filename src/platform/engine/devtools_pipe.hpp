// DevTools over a pair of pipes: each message is one JSON text followed by a NUL byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The longest message we hold for the browser; far above any real one (a large screenshot is
// tens of MiB), low enough that a stream without NULs cannot exhaust memory.
inline constexpr std::size_t kMaxDevtoolsMessage = std::size_t{256} << 20;

// Bytes received so far that do not yet end in a NUL, and the longest message allowed.
struct FrameBuffer {
  std::string bytes;
  std::size_t max_message = kMaxDevtoolsMessage;
};

// Appends a chunk and gives every message it completes, in order; empty messages are
// dropped. An unfinished tail stays in the buffer for the next chunk. Fails, and empties the
// buffer, once a message grows past the buffer's limit. Time is linear in the bytes given.
std::expected<std::vector<std::string>, std::string> take_messages(FrameBuffer& buffer,
                                                                   std::string_view chunk);

// Our ends of the two pipes: commands go out on one, answers and events come in on the
// other. Both descriptors are non-blocking and closed with the object.
class DevtoolsPipe {
 public:
  DevtoolsPipe(int command_fd, int event_fd, std::size_t max_message = kMaxDevtoolsMessage);
  ~DevtoolsPipe();
  DevtoolsPipe(const DevtoolsPipe&) = delete;
  DevtoolsPipe& operator=(const DevtoolsPipe&) = delete;

  // The descriptor to poll for incoming messages.
  int read_fd() const { return event_fd_; }

  // Writes one message and its NUL; fails when the browser closed its end or stopped
  // reading for longer than `timeout`.
  std::expected<void, std::string> send(std::string_view message,
                                        std::chrono::milliseconds timeout);

  // Every complete message that can be read without waiting; fails once the browser has
  // closed its end (messages read before that come first, on the next call nothing), and
  // at once when the browser sends a message over the limit.
  std::expected<std::vector<std::string>, std::string> receive();

 private:
  int command_fd_;
  int event_fd_;
  FrameBuffer buffer_;
};

}  // namespace engine
