#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "supervisor/sidecar.hpp"

namespace supervisor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthRequest = "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
constexpr auto kConnectTimeout = std::chrono::milliseconds(500);
constexpr timeval kReceiveTimeout = {2, 0};
// How often a pause looks at the stop request.
constexpr auto kStopSlice = std::chrono::milliseconds(20);

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool wait_writable(int fd) {
  const auto start = Clock::now();
  for (;;) {
    const auto left = kConnectTimeout - (Clock::now() - start);
    if (left <= Clock::duration::zero()) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(ms < 1 ? 1 : ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return (watched.revents & (POLLERR | POLLHUP)) == 0 && (watched.revents & POLLOUT) != 0;
  }
}

bool connect_within(int fd, uint16_t port) {
  if (!set_blocking(fd, false)) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    connected = wait_writable(fd);
  }
  return connected && set_blocking(fd, true);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps for the pause in short slices; false when a stop was requested meanwhile.
bool pause_unless_stopped(std::chrono::milliseconds pause) {
  const auto end = Clock::now() + pause;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (common::stop_requested()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopSlice, end - now));
  }
  return !common::stop_requested();
}

// The sidecar's wait status once it has ended. A failed query says nothing about the
// process; it counts as running.
std::optional<int> ended_status(Sidecar& sidecar) {
  auto ended = sidecar.query_exit();
  return ended ? *ended : std::nullopt;
}

}  // namespace

bool probe_health(uint16_t port) {
  Socket socket;
  if (socket.get() < 0 || !connect_within(socket.get(), port)) return false;
  // Without a time-out the probe would wait as long as the server keeps silent.
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout,
                     sizeof kReceiveTimeout);
  if (!send_all(socket.get(), kHealthRequest)) return false;
  char answer[64];
  ssize_t received = ::recv(socket.get(), answer, sizeof answer, 0);
  if (received < 0) received = 0;
  const std::string text = common::lossy_utf8(std::string_view(answer, received));
  return text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200");
}

std::expected<void, std::string> wait_health(uint16_t port, std::span<Sidecar* const> sidecars) {
  return wait_health(port, sidecars, HealthTiming{});
}

std::expected<void, std::string> wait_health(uint16_t port, std::span<Sidecar* const> sidecars,
                                             HealthTiming timing) {
  const auto start = Clock::now();
  const auto early_exit = [](int status) {
    return std::unexpected("sidecar exited early with " + exit_status_text(status));
  };
  const auto stopped = [] {
    return std::unexpected(std::string("stopped before the editor server answered"));
  };
  for (;;) {
    if (common::stop_requested()) return stopped();
    if (Clock::now() - start >= timing.deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.deadline);
      return std::unexpected("server did not answer /api/health within " +
                             std::to_string(seconds.count()) + "s");
    }
    if (probe_health(port)) {
      // The port was only probed, never held: another program may have taken it, so that
      // the editor server died and the 200 is that program's. Only the editor server's end
      // is looked at here; the MCP server's is found at exit.
      if (!sidecars.empty()) {
        if (auto ended = ended_status(*sidecars.front())) return early_exit(*ended);
      }
      return {};
    }
    for (Sidecar* sidecar : sidecars) {
      if (auto ended = ended_status(*sidecar)) return early_exit(*ended);
    }
    if (!pause_unless_stopped(timing.pause)) return stopped();
  }
}

}  // namespace supervisor
