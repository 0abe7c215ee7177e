// Sidecars: the Node servers the shell starts and owns, their launch, the health wait and the
// shared list through which the exit handling stops them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace supervisor {

// Ordered (name, value) pairs set on top of the shell's environment; a later pair wins.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// One started server: its process id and, once seen, its raw wait status. Move-only;
// destroying a handle releases it and never signals or reaps the process.
class Sidecar {
 public:
  explicit Sidecar(pid_t pid) : pid_(pid) {}
  Sidecar(Sidecar&& other) noexcept;
  Sidecar& operator=(Sidecar&& other) noexcept;
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar() = default;

  pid_t pid() const { return pid_; }
  std::optional<int> exit_status() const { return status_; }

  // The recorded status, else a non-blocking look: nothing while the process runs.
  std::expected<std::optional<int>, std::string> query_exit();
  // SIGKILL unless the end is already recorded (then a success that sends nothing).
  std::expected<void, std::string> kill();
  // The recorded status, else blocks until the process ends and records it.
  std::expected<int, std::string> wait();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// "exit status: N", "signal: N (NAME)" or "signal: N (NAME) (core dumped)".
std::string exit_status_text(int wait_status);

// The inherited "NAME=value" entries with the list set on top: a listed name appears once,
// with its last value, in the place of its first inherited entry or else at the end.
std::vector<std::string> merged_environment(const char* const* inherited, const EnvList& env);

// Starts `runtime --import tsx <script>` in the server root with the list on top of the
// shell's environment, stdin from /dev/null and stdout and stderr into the emptied log file.
// Fails with "log {}: {}", a bare system error (duplicating the log), or "spawn {}: {}".
std::expected<Sidecar, std::string> spawn_node(const std::string& runtime,
                                               const std::string& server_root,
                                               const std::string& script, const EnvList& env,
                                               const std::string& log_path);

// How long the health wait lasts and how long it pauses between probes.
struct HealthTiming {
  std::chrono::milliseconds deadline{90'000};
  std::chrono::milliseconds pause{300};
};

// One probe of GET /api/health on 127.0.0.1:port: true when the answer starts with a 200
// status line.
bool probe_health(uint16_t port);

// Probes until the editor server, the first handle, answers 200 (90 s, 300 ms apart). Fails
// when the deadline passes, a watched sidecar has ended (after a 200: the editor server), or
// a stop was requested. Never stops a sidecar.
std::expected<void, std::string> wait_health(uint16_t port, std::span<Sidecar* const> sidecars);
std::expected<void, std::string> wait_health(uint16_t port, std::span<Sidecar* const> sidecars,
                                             HealthTiming timing);

// The shell's one list of started servers, behind a lock that a holder unwinding through an
// exception poisons.
class Sidecars {
 public:
  // Holds the lock; gives the handles.
  class Locked {
   public:
    Locked(Locked&& other) noexcept;
    Locked& operator=(Locked&&) = delete;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();
    std::vector<Sidecar>& handles() { return owner_->handles_; }

   private:
    friend class Sidecars;
    explicit Locked(Sidecars& owner);
    Sidecars* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  // Adds the handles at the end, in order; a poisoned lock ends the program (status 101).
  void append(std::vector<Sidecar> handles);
  // The locked list, or nothing when the lock is poisoned.
  std::optional<Locked> lock();
  // Marks the lock poisoned, as a failed holder would.
  void poison_for_test();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<Sidecar> handles_;
};

// An internal fault: a one-line report on standard error, then exit status 101.
[[noreturn]] void internal_fault(std::string_view message);

}  // namespace supervisor
