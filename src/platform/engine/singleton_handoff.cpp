/*
 * Delivers a command line to a browser through the Unix socket in its profile folder. The address
 * and the message are built and measured before a socket exists, so oversized input fails with
 * nothing to clean up. After that it connects, sends the whole message and shuts only the writing
 * side. Failures past the socket call close the descriptor, while success passes it on still open
 * for reading.
 */
#include "platform/engine/singleton_handoff.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace engine {
namespace {

// Chromium drops a longer message.
constexpr size_t kMaxMessage = 32 * 1024;

}  // namespace

std::expected<int, std::string> hand_to_running_browser(const std::string& profile_dir,
                                                        const std::vector<std::string>& argv) {
  const std::string path =
      profile_dir + (profile_dir.ends_with('/') ? "" : "/") + "SingletonSocket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the copy below includes the terminating NUL: with Linux's
  // 108-byte sun_path, 107 characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("the socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  char cwd[PATH_MAX];
  std::string message = "START";
  // The separator is pushed as a character because appending the literal "\0" would add nothing. A
  // NUL goes before each later field and none follows the last.
  message.push_back('\0');
  message += getcwd(cwd, sizeof cwd) ? cwd : "/";
  for (const auto& argument : argv) {
    message.push_back('\0');
    message += argument;
  }
  if (message.size() > kMaxMessage) return std::unexpected("the command line is too long");

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected("cannot reach " + path + ": " + std::strerror(error));
  }
  // The browser reads until our end is shut; a local stream socket takes 32 KiB at once.
  size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL makes a peer that has gone away an EPIPE error here instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t n = send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      close(fd);
      return std::unexpected("cannot write to " + path + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  return fd;
}

}  // namespace engine
