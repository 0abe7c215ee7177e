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

std::string too_long(std::size_t max_message) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string limit = max_message % mib == 0 ? std::to_string(max_message / mib) + " MiB"
                                                   : std::to_string(max_message) + " bytes";
  return "the browser sent a DevTools message over " + limit;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> take_messages(FrameBuffer& buffer,
                                                                   std::string_view chunk) {
  // Only the new chunk is searched for NULs: the buffered tail is known to hold none, so a
  // long message costs one pass over its bytes, not one per chunk.
  std::vector<std::string> messages;
  while (!chunk.empty()) {
    const std::size_t end = chunk.find('\0');
    const std::string_view part = chunk.substr(0, end);
    if (buffer.bytes.size() + part.size() > buffer.max_message) {
      buffer.bytes = std::string();
      return std::unexpected(too_long(buffer.max_message));
    }
    if (end == std::string_view::npos) {
      buffer.bytes.append(part);
      break;
    }
    if (buffer.bytes.empty()) {
      if (!part.empty()) messages.emplace_back(part);
    } else {
      buffer.bytes.append(part);
      messages.push_back(std::move(buffer.bytes));
      buffer.bytes = std::string();
    }
    chunk.remove_prefix(end + 1);
  }
  return messages;
}

DevtoolsPipe::DevtoolsPipe(int command_fd, int event_fd, std::size_t max_message)
    : command_fd_(command_fd),
      event_fd_(event_fd),
      buffer_{.bytes = {}, .max_message = max_message} {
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
      if (!more) {
        // Whatever came before it no longer matters: the caller ends this browser.
        close(event_fd_);
        event_fd_ = -1;
        return std::unexpected(more.error());
      }
      for (auto& message : *more) messages.push_back(std::move(message));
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
