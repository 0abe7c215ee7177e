#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/text.hpp"
#include "supervisor/sidecar.hpp"

extern char** environ;

namespace supervisor {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Where the child tries the runtime, in order. A bare name is searched along the PATH that
// the child receives, not the shell's; the C library's own search would use the shell's.
std::vector<std::string> runtime_candidates(const std::string& runtime,
                                            const std::vector<std::string>& environment) {
  if (runtime.empty()) return {};
  if (runtime.find('/') != std::string::npos) return {runtime};
  std::string search = "/bin:/usr/bin";
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  }
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    const size_t end = search.find(':', start);
    const std::string folder = search.substr(start, end - start);
    // An empty element is the working folder, which by then is the server root.
    candidates.push_back(folder.empty() ? runtime : common::path_join(folder, runtime));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Errors after which an exec search goes on to the next folder.
bool search_goes_on(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ESTALE ||
         error == ENODEV || error == ETIMEDOUT;
}

// In the child between fork and exec: async-signal-safe calls only. Writes errno into the
// pipe on failure; on success the exec closes the pipe and the parent reads nothing.
[[noreturn]] void run_child(pid_t parent, int in_fd, int out_fd, int err_fd, int report_fd,
                            const char* folder, char* const argv[], char* const envp[],
                            char* const candidates[]) {
  int error = 0;
  // A shell that dies without its exit handling takes its servers along.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (::getppid() != parent) {
    // The shell died before the signal was armed.
    ::_exit(127);
  }
  // Sources below 3 would be overwritten by the moves into 0, 1 and 2.
  int sources[3] = {in_fd, out_fd, err_fd};
  for (int& fd : sources) {
    if (error == 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) error = errno;
    }
  }
  for (int target = 0; error == 0 && target < 3; ++target) {
    if (::dup2(sources[target], target) < 0) error = errno;
  }
  if (error == 0 && ::chdir(folder) != 0) error = errno;
  // Only the three standard descriptors reach the server.
  if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
    for (int fd = 3; fd < limit && fd < 65536; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  if (error == 0) {
    bool denied = false;
    error = ENOENT;
    for (char* const* candidate = candidates; *candidate; ++candidate) {
      ::execve(*candidate, argv, envp);
      error = errno;
      if (error == EACCES) denied = true;
      if (!search_goes_on(error)) break;
    }
    if (search_goes_on(error) && denied) error = EACCES;
  }
  const char* bytes = reinterpret_cast<const char*>(&error);
  size_t sent = 0;
  while (sent < sizeof error) {
    const ssize_t n = ::write(report_fd, bytes + sent, sizeof error - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::_exit(127);
}

}  // namespace

std::vector<std::string> merged_environment(const char* const* inherited, const EnvList& env) {
  std::vector<std::string> entries;
  for (const char* const* entry = inherited; entry && *entry; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : env) {
    const std::string prefix = name + "=";
    const auto named = [&prefix](const std::string& entry) { return entry.starts_with(prefix); };
    const auto first = std::find_if(entries.begin(), entries.end(), named);
    if (first == entries.end()) {
      entries.push_back(prefix + value);
      continue;
    }
    *first = prefix + value;
    // An inherited environment may hold a name twice; the server sees the list's value only.
    entries.erase(std::remove_if(std::next(first), entries.end(), named), entries.end());
  }
  return entries;
}

std::expected<Sidecar, std::string> spawn_node(const std::string& runtime,
                                               const std::string& server_root,
                                               const std::string& script, const EnvList& env,
                                               const std::string& log_path) {
  Fd log(open_retrying(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (log.get() < 0) {
    return std::unexpected("log " + common::lossy_utf8(log_path) + ": " +
                           common::os_error_text(errno));
  }
  // Both streams share one open file description, hence one offset: output lands in the
  // order written, nothing overwritten.
  Fd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
  if (log_copy.get() < 0) return std::unexpected(common::os_error_text(errno));

  const auto spawn_error = [&script](int error) {
    return std::unexpected("spawn " + script + ": " + common::os_error_text(error));
  };
  Fd null_in(open_retrying("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return spawn_error(errno);

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> arguments = {runtime, "--import", "tsx", script};
  std::vector<std::string> environment = merged_environment(environ, env);
  std::vector<std::string> candidates = runtime_candidates(runtime, environment);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  std::vector<char*> candidate_list = pointers(candidates);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return spawn_error(errno);
  if (child == 0) {
    run_child(parent, null_in.get(), log.get(), log_copy.get(), report_write.get(),
              server_root.c_str(), argv.data(), envp.data(), candidate_list.data());
  }
  report_write.reset();

  int child_error = 0;
  size_t received = 0;
  while (received < sizeof child_error) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_error) + received,
                             sizeof child_error - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  if (received == sizeof child_error) {
    // The child never ran the program; reap it so nothing is left behind.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return spawn_error(child_error);
  }
  return Sidecar(child);
}

}  // namespace supervisor
