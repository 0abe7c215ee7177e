// The exit handling against real child processes, and the stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <memory>
#include <typeindex>
#include <vector>

#include "common/stop_signal.hpp"
#include "main/exit_handler.hpp"
#include "supervisor/sidecar.hpp"

namespace ws = window_shell;

namespace {

// A child that sleeps, or exits at once with the given code.
pid_t start_child(std::optional<int> exit_code) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the test process, so they are
    // not run or flushed a second time.
    if (exit_code) ::_exit(*exit_code);
    // pause returns after a handled signal; the loop keeps the child alive until a signal ends it.
    for (;;) ::pause();
  }
  return pid;
}

// Zero from waitpid means the child exists and has not ended. If it has ended, this call reaps it,
// and its status is gone for later waits.
bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// WNOWAIT leaves the ended child unreaped, so the code under test can still collect its status.
// waitid also returns 0 when nothing has ended, so si_pid has to be compared as well.
bool zombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Children that a test leaves behind are killed and reaped here.
class Children : public testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(std::optional<int> exit_code = std::nullopt) {
    pids_.push_back(start_child(exit_code));
    return pids_.back();
  }
  // The list is stored under the type of Sidecars, while the any holds a shared_ptr to it. The
  // fixture keeps the same pointer, so statuses() sees what the handler did to the list.
  ws::AppHandle app_with(std::vector<pid_t> pids) {
    std::vector<supervisor::Sidecar> handles;
    for (pid_t pid : pids) handles.emplace_back(pid);
    sidecars_->append(std::move(handles));
    std::unordered_map<std::type_index, std::any> state;
    state[typeid(supervisor::Sidecars)] = std::any(sidecars_);
    return ws::detached_handle(ws::Context{}, std::move(state));
  }
  std::vector<std::optional<int>> statuses() {
    std::vector<std::optional<int>> found;
    for (auto& handle : sidecars_->lock()->handles()) found.push_back(handle.exit_status());
    return found;
  }
  // An exit request travels with its own shared object. The handler must leave prevented false, so
  // that it never holds back the exit.
  void deliver(ws::AppHandle& app, ws::EventKind kind) {
    ws::RunEvent event;
    event.kind = kind;
    if (kind == ws::EventKind::ExitRequested)
      event.exit_request = std::make_shared<ws::ExitRequest>();
    handler_(app, event);
    if (event.exit_request) {
      EXPECT_FALSE(event.exit_request->prevented);
    }
  }

  std::vector<pid_t> pids_;
  std::shared_ptr<supervisor::Sidecars> sidecars_ = std::make_shared<supervisor::Sidecars>();
  desktop::RunEventHandler handler_;
};

TEST_F(Children, ExitEventKillsAndReapsEveryServerInListOrderAndKeepsTheList) {
  const pid_t editor = start(), mcp = start();
  auto app = app_with({editor, mcp});
  // None of these earlier events may stop a server, not even ExitRequested; the kill belongs to
  // Exit.
  for (auto kind : {ws::EventKind::Ready, ws::EventKind::EventsCleared, ws::EventKind::WindowEvent,
                    ws::EventKind::ExitRequested}) {
    deliver(app, kind);
  }
  EXPECT_TRUE(running(editor));
  EXPECT_TRUE(running(mcp));

  deliver(app, ws::EventKind::Exit);
  const auto found = statuses();
  ASSERT_EQ(found.size(), 2u);
  for (const auto& status : found) {
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  // Reaped: no longer this process's children.
  EXPECT_EQ(::waitpid(editor, nullptr, WNOHANG), -1);
  EXPECT_EQ(::waitpid(mcp, nullptr, WNOHANG), -1);
  EXPECT_EQ(sidecars_->lock()->handles()[0].pid(), editor);
}

// A status that already exists must survive the Exit event: codes 7 and 5 are expected, not
// SIGKILL.
TEST_F(Children, EndedServersKeepTheirOwnExitStatus) {
  const pid_t recorded = start(7), unnoticed = start(5);
  auto app = app_with({recorded, unnoticed});
  // One end is seen (as the health wait would), the other is left a zombie nobody noticed.
  for (int i = 0; i < 500 && !(zombie(recorded) && zombie(unnoticed)); ++i) ::usleep(10000);
  // This collects the first child and records its end in the handle before Exit arrives. The
  // second child stays a zombie, so both paths are covered.
  ASSERT_TRUE(sidecars_->lock()->handles()[0].query_exit().value().has_value());

  deliver(app, ws::EventKind::Exit);
  const auto found = statuses();
  ASSERT_TRUE(found[0] && found[1]);
  EXPECT_TRUE(WIFEXITED(*found[0]) && WEXITSTATUS(*found[0]) == 7);
  EXPECT_TRUE(WIFEXITED(*found[1]) && WEXITSTATUS(*found[1]) == 5);
}

// With a poisoned list the child must still be running after Exit; TearDown then ends it.
TEST_F(Children, PoisonedListOrNoListStopsNothing) {
  const pid_t editor = start();
  auto app = app_with({editor});
  sidecars_->poison_for_test();
  deliver(app, ws::EventKind::Exit);
  EXPECT_TRUE(running(editor));

  // This handle has no state at all. There is nothing to compare, so the call passes by returning
  // normally.
  auto bare = ws::detached_handle(ws::Context{}, {});
  ws::RunEvent exit_event;
  exit_event.kind = ws::EventKind::Exit;
  handler_(bare, exit_event);
}

TEST(StopSignals, EachRequestsAStopWithoutRestartingCalls) {
  ASSERT_TRUE(desktop::install_stop_signals().has_value());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction installed {};
    ::sigaction(sig, nullptr, &installed);
    // Without SA_RESTART a blocking call interrupted by the signal can fail with EINTR, which lets
    // the caller notice the stop request.
    EXPECT_EQ(installed.sa_flags & SA_RESTART, 0);
    // Clearing first ties the flag to this signal and not to the previous one in the loop.
    common::clear_stop_request();
    ::raise(sig);
    EXPECT_TRUE(common::stop_requested()) << sig;
    ::signal(sig, SIG_DFL);
  }
  common::clear_stop_request();
}

}  // namespace
