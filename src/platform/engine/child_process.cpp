#include "platform/engine/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace engine {
namespace {

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool runnable(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// After fork only async-signal-safe calls: report errno through the pipe and leave.
[[noreturn]] void child_fail(int report_fd) {
  const int error = errno;
  (void)!write(report_fd, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::expected<pid_t, std::string> spawn_child(const SpawnSpec& spec) {
  if (spec.argv.empty()) return std::unexpected("nothing to start");
  std::vector<char*> argv;
  for (const auto& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The environment is put together before the fork: the child may not allocate.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(), [&](const auto& added) {
      return added.size() > name.size() && added.compare(0, name.size(), name) == 0 &&
             added[name.size()] == '=';
    });
    if (!replaced) environment.emplace_back(text);
  }
  environment.insert(environment.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0)
    return std::unexpected(std::string("cannot open /dev/null: ") + std::strerror(errno));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close(null_fd);
    return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(error));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(null_fd);
    close(report[0]);
    close(report[1]);
    return std::unexpected(std::string("cannot fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    // Never outlive the shell, even when it is killed; the check closes the window in which
    // the parent died before the request took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // A group of its own, so that ending the browser can take its helpers along.
    setpgid(0, 0);
    // Lift the pipe ends above 4 first: one may already sit on 3 or 4, and dup2 onto itself
    // would leave close-on-exec set.
    const int command = spec.command_fd >= 0 ? fcntl(spec.command_fd, F_DUPFD, 10) : -1;
    const int event = spec.event_fd >= 0 ? fcntl(spec.event_fd, F_DUPFD, 10) : -1;
    const int output = spec.output_fd >= 0 ? fcntl(spec.output_fd, F_DUPFD, 10) : -1;
    const int lifted = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    const int report_fd = lifted >= 0 ? lifted : report[1];
    if (dup2(null_fd, 0) < 0) child_fail(report_fd);
    if (output >= 0 && (dup2(output, 1) < 0 || dup2(output, 2) < 0)) child_fail(report_fd);
    if (command >= 0 && dup2(command, 3) < 0) child_fail(report_fd);
    if (event >= 0 && dup2(event, 4) < 0) child_fail(report_fd);
    // Nothing else of the shell leaks into the browser: not its servers' log files, not
    // the profile lock.
    const unsigned first = command >= 0 || event >= 0 ? 5 : 3;
    const auto kept = static_cast<unsigned>(report_fd);
    if (syscall(SYS_close_range, first, kept - 1, 0) != 0 ||
        syscall(SYS_close_range, kept + 1, ~0U, 0) != 0) {
      for (unsigned fd = first; fd < 4096; ++fd) {
        if (fd != kept) close(static_cast<int>(fd));
      }
    }
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    child_fail(report_fd);
  }
  close(null_fd);
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("cannot run " + spec.argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    if (runnable(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> child_ended(pid_t pid, bool keep) {
  if (pid <= 0) return std::nullopt;
  if (keep) {
    siginfo_t info{};
    int result;
    do {
      result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return "gone";
    if (info.si_pid != pid) return std::nullopt;
    if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
    return "signal " + std::to_string(info.si_status);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return "gone";
  return status_text(status);
}

std::string end_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return "gone";
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Ended but not reaped, the child keeps its pid, so its group cannot have been reused
  // when the helpers it left behind are killed. A process descriptor wakes us the moment
  // it ends; polling is what is left on kernels without one.
  const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  while (!child_ended(pid, true) && std::chrono::steady_clock::now() < deadline) {
    if (descriptor >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ended{descriptor, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0)) + 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (descriptor >= 0) close(descriptor);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status_text(status) : "gone";
}

}  // namespace engine
