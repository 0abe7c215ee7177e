/*
 * Starts an Xvfb server for the object's lifetime and learns its display number through a pipe.
 * The constructor waits until the number is there or the attempt has failed, and the destructor
 * kills and reaps the server.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace test_support {

Xvfb::Xvfb() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; the changed parent id
    // shows it.
    if (::getppid() != parent) ::_exit(127);
    // Xvfb writes its display number here, so this end must survive the exec.
    const int fd = ::dup(report[1]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd_text = std::to_string(fd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1920x1200x24", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{report[0], POLLIN, 0};
    // Short waits of 200 ms let the loop check its 20-second deadline.
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    // End of file: Xvfb has exited or never started.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  // The newline proves that the number is complete: "12\n" becomes ":12".
  if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  // kill with -1 would signal every process this user may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace test_support
