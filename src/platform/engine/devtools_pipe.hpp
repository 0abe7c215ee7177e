// DevTools over a pair of pipes: each message is one JSON text followed by a NUL byte.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Bytes received so far that do not yet end in a NUL.
struct FrameBuffer {
  std::string bytes;
};

// Appends a chunk and gives every message it completes, in order; empty messages are
// dropped. An unfinished tail stays in the buffer for the next chunk.
std::vector<std::string> take_messages(FrameBuffer& buffer, std::string_view chunk);

// Our ends of the two pipes: commands go out on one, answers and events come in on the
// other. Both descriptors are non-blocking and closed with the object.
class DevtoolsPipe {
 public:
  DevtoolsPipe(int command_fd, int event_fd);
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
  // closed its end (messages read before that come first, on the next call nothing).
  std::expected<std::vector<std::string>, std::string> receive();

 private:
  int command_fd_;
  int event_fd_;
  FrameBuffer buffer_;
};

}  // namespace engine
