/*
 * Follows a child process from its id to its raw wait status and keeps the handles in a list
 * behind a mutex. query_exit and wait record the status in the handle, and later calls, kill
 * included, answer from that record without using the process id again. The list is reached
 * through Locked, whose destructor marks it poisoned when an exception is unwinding the holder;
 * from then on lock gives nothing and append ends the program.
 */
#include "supervisor/sidecar.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/text.hpp"

namespace supervisor {
namespace {

// x86-64 Linux numbering; fixed here so the text never depends on the C library's wording.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

// A handle left empty by a move has no process; pid 0 or -1 would reach a whole group.
std::string no_process_text() {
  return common::os_error_text(ESRCH);
}

}  // namespace

Sidecar::Sidecar(Sidecar&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Sidecar& Sidecar::operator=(Sidecar&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

std::expected<std::optional<int>, std::string> Sidecar::query_exit() {
  // A reaped process cannot be waited for twice, so the first status seen is kept.
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(no_process_text());
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended < 0) return std::unexpected(common::os_error_text(errno));
  if (ended == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

std::expected<void, std::string> Sidecar::kill() {
  // Once the process is reaped the system may give its id to another one, which a signal would
  // then hit.
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(no_process_text());
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(common::os_error_text(errno));
  return {};
}

std::expected<int, std::string> Sidecar::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(no_process_text());
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(common::os_error_text(errno));
  }
  status_ = status;
  return status;
}

std::string exit_status_text(int wait_status) {
  // The low seven bits hold the signal, and zero means a normal exit with its code in the next
  // byte. So 256 gives "exit status: 1", and 139 (128 + 11) gives "signal: 11 (SIGSEGV) (core
  // dumped)".
  const int low = wait_status & 0x7f;
  if (low == 0) return "exit status: " + std::to_string((wait_status >> 8) & 0xff);
  std::string text = "signal: " + std::to_string(low);
  // Numbers past the table, such as 34, stay without a name.
  if (low < static_cast<int>(kSignalNames.size())) {
    text += " (" + std::string(kSignalNames[low]) + ")";
  }
  if (wait_status & 0x80) text += " (core dumped)";
  return text;
}

// Counting the exceptions already in flight lets a lock taken during unwinding end without
// poisoning the list.
Sidecars::Locked::Locked(Sidecars& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

Sidecars::Locked::Locked(Locked&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

Sidecars::Locked::~Locked() {
  // A holder that leaves through an exception may have left the list half-changed.
  if (owner_ && std::uncaught_exceptions() > exceptions_at_start_) owner_->poisoned_ = true;
}

void Sidecars::append(std::vector<Sidecar> handles) {
  auto locked = lock();
  if (!locked) internal_fault("the list of started servers is poisoned");
  for (Sidecar& handle : handles) locked->handles().push_back(std::move(handle));
}

std::optional<Sidecars::Locked> Sidecars::lock() {
  Locked locked(*this);
  // Checked under the mutex; returning nothing destroys the local holder and so releases it.
  if (poisoned_) return std::nullopt;
  return std::optional<Locked>(std::move(locked));
}

void Sidecars::poison_for_test() {
  std::lock_guard guard(mutex_);
  poisoned_ = true;
}

void internal_fault(std::string_view message) {
  // The length is passed because a string view need not end in a null byte.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace supervisor
