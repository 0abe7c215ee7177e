/*
 * Runs child processes with captured output and inspects or cleans up processes through /proc. A
 * Child forks into its own process group, wait_for records its exit status, and that recorded
 * status decides whether signals and the destructor still act on the pid. The /proc functions scan
 * afresh on each call, so their lists are snapshots that may be stale at once. The clean-up of
 * stray children sees orphaned descendants only if become_subreaper ran before they were orphaned.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

// Signal deaths follow the shell's convention: SIGKILL (9) gives 137.
int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// A final NUL adds no empty part, while empty arguments in the middle are kept: "a\0\0b\0" gives
// "a", "" and "b".
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    parts.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A process that has gone yields an empty string, which callers treat as no data.
std::string read_proc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last one: "7 (a) b) S 1" gives state S and parent 1.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// In the child between fork and exec: ends with the test, never outlives it.
void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before the prctl call, its death signal would never come; the changed
  // parent pid reveals that.
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace

// A value in `env` replaces the inherited variable and nullopt removes it. A failed chdir or exec
// does not throw here: it shows up as exit status 127.
Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::string& output, const std::string& cwd) {
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (!env.contains(name)) env_texts.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) env_texts.push_back(name + "=" + *value);
  }
  std::vector<char*> envp, args;
  // The pointers aim into env_texts, so it must not grow from here on.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = argv;
  for (auto& text : arg_texts) args.push_back(text.data());
  args.push_back(nullptr);

  // Opened before the fork, so a relative path is resolved in the parent's folder, not in `cwd`.
  // Close-on-exec drops these descriptors, while the dup2 copies on 0, 1 and 2 survive.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || null < 0) throw std::runtime_error("cannot open " + output);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    // A group of its own, so clean-up reaches whatever it started.
    ::setpgid(0, 0);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // execvp takes the new program's environment from here.
    environ = envp.data();
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(null);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// With a recorded status the pid is already reaped and may belong to another process, so nothing
// is killed, not even leftovers of the group. Otherwise the group goes first, then the child
// itself in case it has not yet entered its group.
Child::~Child() {
  if (status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int ignored = 0;
  ::waitpid(pid_, &ignored, 0);
}

// The status is cached because a reaped child cannot be waited for twice. A timeout of zero still
// checks once.
std::optional<int> Child::wait_for(milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int wait_status = 0;
    const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      status_ = status_of(wait_status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(20 * 1000);
  }
}

void Child::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

// A zombie keeps its /proc entry, so it counts as existing until reaped.
bool process_exists(pid_t pid) {
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (pid_t pid : all_pids()) {
    if (parent_of(pid) == parent) children.push_back(pid);
  }
  return children;
}

std::vector<std::string> command_line(pid_t pid) {
  return split_nul(read_proc(pid, "cmdline"));
}

std::vector<std::string> environment(pid_t pid) {
  return split_nul(read_proc(pid, "environ"));
}

// Matches a whole argument, not a part of one.
std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> found;
  for (pid_t pid : all_pids()) {
    const auto args = command_line(pid);
    if (std::find(args.begin(), args.end(), argument) != args.end()) found.push_back(pid);
  }
  return found;
}

void become_subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Killing a child can hand its own children to this process, so each round lists them again. After
// 50 rounds with 100 ms pauses, about 5 seconds, it returns even if some are left.
void kill_and_reap_children_except(const std::vector<pid_t>& keep) {
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> left;
    for (pid_t child : children_of(::getpid())) {
      if (std::find(keep.begin(), keep.end(), child) == keep.end()) left.push_back(child);
    }
    if (left.empty()) return;
    for (pid_t child : left) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, WNOHANG);
    }
    ::usleep(100 * 1000);
  }
}

// Never blocks: children still running are left alone, and pids that are not children only make
// waitpid fail.
void reap_if_child(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::waitpid(pid, nullptr, WNOHANG);
}

std::string percent_decode(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "a%20b" gives "a b", while a trailing "%2" is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

}  // namespace e2e
