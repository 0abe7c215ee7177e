/*
 * Checks three things: the wording for raw wait statuses, the handle that owns one child process,
 * and the shared list of handles. The handle tests fork real sleep processes and mostly wrap them
 * in Reaped, so a failed assertion still kills and reaps the child. The list tests need no
 * process, only ids to tell handles apart. Poisoning is reached both through a real exception and
 * through the list's own test hook.
 */
#include "supervisor/sidecar.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "supervisor/sidecar_support.hpp"

namespace {

using supervisor::Sidecar;
using supervisor::Sidecars;
using supervisor_test::Reaped;

// The status is the raw value from waitpid: exit code in bits 8 to 15, signal in the low seven
// bits, core flag 0x80. So 1 << 8 is exit code 1, a plain 1 is signal 1, and 11 | 0x80 is signal
// 11 with a core.
struct StatusCase {
  int wait_status;
  const char* text;
};

TEST(ExitStatusText, NamesCodesSignalsAndCores) {
  const StatusCase cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {1, "signal: 1 (SIGHUP)"},
      {9, "signal: 9 (SIGKILL)"},
      {15, "signal: 15 (SIGTERM)"},
      {16, "signal: 16 (SIGSTKFLT)"},
      {29, "signal: 29 (SIGIO)"},
      {30, "signal: 30 (SIGPWR)"},
      {31, "signal: 31 (SIGSYS)"},
      {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {32, "signal: 32"},
      {40, "signal: 40"},
      {64 | 0x80, "signal: 64 (core dumped)"},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(supervisor::exit_status_text(c.wait_status), c.text) << "status " << c.wait_status;
  }
}

Sidecar start_sleeper() {
  const pid_t pid = ::fork();
  // A failed exec must leave through _exit, or the child would go on running the tests as a second
  // copy.
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return Sidecar(pid);
}

TEST(SidecarHandle, QueryKillWaitRecordTheEndOnce) {
  Reaped sidecar(start_sleeper());
  // The outer value tells whether the query worked, the inner one whether the process has ended.
  auto running = sidecar->query_exit();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(sidecar->exit_status());

  ASSERT_TRUE(sidecar->kill().has_value());
  auto status = sidecar->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(supervisor::exit_status_text(*status), "signal: 9 (SIGKILL)");
  EXPECT_EQ(sidecar->exit_status(), *status);

  // Reaped already: no signal to a recycled id, and the recorded status comes back.
  EXPECT_TRUE(sidecar->kill().has_value());
  EXPECT_EQ(sidecar->wait().value_or(-1), *status);
  EXPECT_EQ(sidecar->query_exit().value_or(std::nullopt), *status);
}

TEST(SidecarHandle, MovedFromHandleReachesNoProcess) {
  Reaped kept(start_sleeper());
  Sidecar moved = std::move(*kept);
  // The process passes from kept through moved to owner. Owner is destroyed first and kills it;
  // the later stop on kept only gets errors, which it ignores.
  Reaped owner(std::move(moved));
  // `kept` and `moved` are empty now; signalling them must not reach a process group.
  EXPECT_FALSE(kept->kill().has_value());
  EXPECT_FALSE(kept->wait().has_value());
  EXPECT_FALSE(kept->query_exit().has_value());
  EXPECT_GT(owner->pid(), 0);
}

TEST(SidecarHandle, ReleaseLeavesTheProcessRunning) {
  pid_t pid;
  {
    Sidecar released = start_sleeper();
    pid = released.pid();
  }
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the release must not stop the process";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Ids above any pid_max: a list that signalled its handles would reach no process.
constexpr pid_t kNoPid = 2'000'000'000;

TEST(SidecarsList, AppendKeepsOrderAcrossCalls) {
  Sidecars sidecars;
  std::vector<Sidecar> first;
  first.emplace_back(kNoPid + 1);
  first.emplace_back(kNoPid + 2);
  sidecars.append(std::move(first));
  std::vector<Sidecar> second;
  second.emplace_back(kNoPid + 3);
  sidecars.append(std::move(second));

  auto locked = sidecars.lock();
  ASSERT_TRUE(locked);
  std::vector<pid_t> pids;
  for (const Sidecar& s : locked->handles()) pids.push_back(s.pid());
  EXPECT_EQ(pids, (std::vector<pid_t>{kNoPid + 1, kNoPid + 2, kNoPid + 3}));
}

TEST(SidecarsList, HolderUnwindingThroughExceptionPoisonsTheLock) {
  Sidecars sidecars;
  try {
    auto locked = sidecars.lock();
    ASSERT_TRUE(locked);
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(sidecars.lock());

  // A holder that ends normally inside an unrelated unwinding does not poison it.
  Sidecars clean;
  try {
    // Here the exception is already in flight when the lock is taken, so a check for unwinding at
    // release alone would poison the list wrongly.
    struct LockInDestructor {
      Sidecars& list;
      ~LockInDestructor() { (void)list.lock(); }
    } during_unwind{clean};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(clean.lock());
}

TEST(SidecarsListDeathTest, AppendToPoisonedListEndsTheProgram) {
  Sidecars sidecars;
  sidecars.poison_for_test();
  EXPECT_FALSE(sidecars.lock());
  std::vector<Sidecar> handles;
  handles.emplace_back(kNoPid + 1);
  // The append runs in a child process, so its exit with 101 leaves this one running; "poisoned"
  // is matched against the child's stderr.
  EXPECT_EXIT(sidecars.append(std::move(handles)), ::testing::ExitedWithCode(101), "poisoned");
}

}  // namespace
