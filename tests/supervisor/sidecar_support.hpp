// Support for the supervisor's tests: a shell script in place of Node, a handle that is
// killed and reaped when it goes, and a loopback server that answers with canned bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/sidecar.hpp"
#include "support/support.hpp"

namespace supervisor_test {

// A stand-in Node runtime: a shell script that gets "--import tsx <script>" as $1 to $3.
// Each running script needs a file of its own: the shell reads it as it goes.
inline std::string fake_runtime(const std::string& folder, const std::string& body,
                                const std::string& name = "fake-node") {
  const std::string path = folder + "/" + name;
  test_support::make_executable(path, "#!/bin/sh\n" + body + "\n");
  return path;
}

// Kills and reaps the sidecar when the test ends, whatever its outcome.
inline void stop(supervisor::Sidecar& sidecar) {
  (void)sidecar.kill();
  (void)sidecar.wait();
}
class Reaped {
 public:
  explicit Reaped(supervisor::Sidecar sidecar) : sidecar_(std::move(sidecar)) {}
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;
  ~Reaped() { stop(sidecar_); }
  supervisor::Sidecar& operator*() { return sidecar_; }
  supervisor::Sidecar* operator->() { return &sidecar_; }

 private:
  supervisor::Sidecar sidecar_;
};

// Waits, bounded, until a file appears; false when it never does.
inline bool await_file(const std::string& path) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    ::usleep(10'000);
  }
  return false;
}

// Blocks until the process has ended, leaving it unreaped (its status unseen by the handle).
inline void await_end_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Serialises the tests that boot or listen, across the test processes that CTest runs side
// by side: boots prefer ports 3000 and 3001, and a port that one test releases could be
// picked by two others at once.
class BootLock {
 public:
  BootLock() {
    const char* base = std::getenv("TMPDIR");
    const std::string path =
        std::string(base && *base ? base : "/tmp") + "/mervane-supervisor-boot-tests.lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  BootLock(const BootLock&) = delete;
  BootLock& operator=(const BootLock&) = delete;
  ~BootLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// One canned answer: the bytes sent, then either a close or, with `hold`, a wait until the
// client closes first. `read_request` off closes before reading anything.
struct Answer {
  std::string bytes;
  bool hold = false;
  bool read_request = true;
};

// Accepts connections one after the other on 127.0.0.1 and answers the n-th with the n-th
// answer (the last one repeats).
class CannedServer {
 public:
  explicit CannedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  ~CannedServer() {
    // Wakes the accept so the thread can end.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string first_request() {
    std::lock_guard guard(mutex_);
    return first_request_;
  }

 private:
  void serve() {
    for (size_t n = 0;; ++n) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const Answer& answer = answers_[std::min(n, answers_.size() - 1)];
      if (answer.read_request) {
        std::string request = read_request(client);
        std::lock_guard guard(mutex_);
        if (n == 0) first_request_ = request;
      }
      if (!answer.bytes.empty()) ::send(client, answer.bytes.data(), answer.bytes.size(), 0);
      if (answer.hold) {
        char byte;
        while (::recv(client, &byte, 1, 0) > 0) {
        }
      }
      ::close(client);
    }
  }
  static std::string read_request(int client) {
    std::string request;
    char chunk[128];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    return request;
  }

  // A boot's port from the system could otherwise be handed to this server meanwhile, and
  // its canned 200 would answer that boot's probe.
  BootLock one_at_a_time_;
  std::vector<Answer> answers_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string first_request_;
  std::thread thread_;
};

// A listening socket on 127.0.0.1 at the port (0: any); port() is 0 when it cannot bind.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Connections of earlier tests may linger on the port in TIME_WAIT; only a listener
    // should keep the test from holding it.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it, so every probe is refused.
inline uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace supervisor_test
