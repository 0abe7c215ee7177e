#include "platform/engine/devtools_pipe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace engine {
namespace {

void make_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A browser that has gone away turns a write into SIGPIPE, which would end the whole shell.
// The signal is blocked on this thread for the write and a SIGPIPE raised by it is taken
// back, so the process's own handling of the signal stays as it was.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

std::vector<std::string> take_messages(FrameBuffer& buffer, std::string_view chunk) {
  std::vector<std::string> messages;
  buffer.bytes.append(chunk);
  size_t start = 0;
  for (;;) {
    const size_t end = buffer.bytes.find('\0', start);
    if (end == std::string::npos) break;
    if (end > start) messages.emplace_back(buffer.bytes, start, end - start);
    start = end + 1;
  }
  buffer.bytes.erase(0, start);
  return messages;
}

DevtoolsPipe::DevtoolsPipe(int command_fd, int event_fd)
    : command_fd_(command_fd), event_fd_(event_fd) {
  make_non_blocking(command_fd_);
  make_non_blocking(event_fd_);
}

DevtoolsPipe::~DevtoolsPipe() {
  if (command_fd_ >= 0) close(command_fd_);
  if (event_fd_ >= 0) close(event_fd_);
}

std::expected<void, std::string> DevtoolsPipe::send(std::string_view message,
                                                    std::chrono::milliseconds timeout) {
  if (command_fd_ < 0) return std::unexpected("the browser's command pipe is closed");
  std::string framed(message);
  framed.push_back('\0');
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SigpipeGuard guard;
  size_t done = 0;
  while (done < framed.size()) {
    const ssize_t n = write(command_fd_, framed.data() + done, framed.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected("the browser stopped reading commands");
      pollfd out{command_fd_, POLLOUT, 0};
      poll(&out, 1, static_cast<int>(left.count()) + 1);
      continue;
    }
    if (n < 0 && errno == EPIPE) guard.raised();
    const int error = n < 0 ? errno : EPIPE;
    close(command_fd_);
    command_fd_ = -1;
    return std::unexpected(std::string("the browser's command pipe is closed: ") +
                           std::strerror(error));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> DevtoolsPipe::receive() {
  std::vector<std::string> messages;
  if (event_fd_ < 0) return std::unexpected("the browser's event pipe is closed");
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(event_fd_, chunk, sizeof chunk);
    if (n > 0) {
      auto more = take_messages(buffer_, std::string_view(chunk, static_cast<size_t>(n)));
      for (auto& message : more) messages.push_back(std::move(message));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return messages;
    // End of file or a broken pipe: the browser is gone. What came before still counts.
    close(event_fd_);
    event_fd_ = -1;
    if (!messages.empty()) return messages;
    return std::unexpected("the browser closed its event pipe");
  }
}

}  // namespace engine
