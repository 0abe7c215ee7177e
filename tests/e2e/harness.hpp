// What the end-to-end tests run and watch the shell with: child processes that are killed
// and reaped when dropped, a private Xvfb, a small HTTP GET client, the process table.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "support/http_client.hpp"
#include "support/xvfb.hpp"

namespace e2e {

using test_support::free_port;
using test_support::http_get;
using test_support::HttpAnswer;
using test_support::Xvfb;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A started child with standard input from /dev/null and its output in one file. Dropped,
// it is killed and reaped unless it has been reaped already.
class Child {
 public:
  // `env` replaces the inherited value of each name; a name mapped to nullopt is removed.
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env, const std::string& output,
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal), or nothing when the time runs out first.
  std::optional<int> wait_for(milliseconds timeout);
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls until the check gives a value or the time runs out.
template <class F>
auto poll_until(milliseconds timeout, F check) -> decltype(check()) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto value = check();
    if (value || Clock::now() >= deadline) return value;
    ::usleep(100 * 1000);
  }
}

// The process table, from /proc.
bool process_exists(pid_t pid);  // a zombie still exists
std::vector<pid_t> children_of(pid_t parent);
std::vector<std::string> command_line(pid_t pid);
std::vector<std::string> environment(pid_t pid);  // "NAME=value" in order
// Processes whose command line holds the text as one argument.
std::vector<pid_t> processes_with_argument(const std::string& argument);

// Makes this process the reaper of its orphaned descendants, so that none is left unreaped.
void become_subreaper();
// Kills every child of this process that is not in `keep` and reaps them; bounded.
void kill_and_reap_children_except(const std::vector<pid_t>& keep);
// Reaps the given processes if they are ended children of this process.
void reap_if_child(const std::vector<pid_t>& pids);

std::string percent_decode(const std::string& text);

}  // namespace e2e
