// A browser that fails while the shell starts: Chromium is started without being waited for,
// so its end or its silence is only learnt when the first window is built. The real
// Chromium is made to fail from outside (killed, stopped, not there); the shell must end
// with 101 and leave neither a server nor a browser behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/shell_fixture.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

// The direct children of a process, without a walk of the whole process table: the browser
// is looked for every millisecond, to catch it before it first answers.
std::vector<pid_t> direct_children(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream list(test_support::read_file(task.path() / "children"));
    for (pid_t pid; list >> pid;) found.push_back(pid);
  }
  return found;
}

// Chromium itself, not a wrapper script still on its way to it.
bool is_browser(pid_t pid, const std::string& profile) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || exe.filename() != "chromium") return false;
  const auto args = e2e::command_line(pid);
  return e2e::has(args, "--user-data-dir=" + profile) &&
         e2e::has(args, "--remote-debugging-pipe") &&
         std::none_of(args.begin(), args.end(),
                      [](const std::string& arg) { return arg.starts_with("--type="); });
}

class BrowserFailure : public e2e::ShellTest {
 protected:
  void TearDown() override {
    // A stopped browser that is still there would hold its helpers and profile until the
    // shell's end reached it; end it here, whatever the test left.
    if (browser_ > 0 && is_browser(browser_, profile())) {
      ::kill(-browser_, SIGKILL);
      ::kill(browser_, SIGKILL);
      ::kill(browser_, SIGCONT);
    }
    ShellTest::TearDown();
  }

  // The shell's browser process, as soon as it has become Chromium.
  pid_t wait_for_browser() {
    const auto deadline = e2e::Clock::now() + 30s;
    while (e2e::Clock::now() < deadline && !shell_->wait_for(0ms)) {
      for (pid_t child : direct_children(shell_->pid())) {
        if (is_browser(child, profile())) return browser_ = child;
      }
      ::usleep(1000);
    }
    return -1;
  }

  std::vector<pid_t> browsers_left() const {
    return e2e::processes_with_argument("--user-data-dir=" + profile());
  }

  // After the shell's end: it reaped its servers itself (an unreaped one would have come to
  // this process, the subreaper, and still be in the table), and no Chromium of the
  // profile runs on.
  void expect_nothing_left(const std::vector<pid_t>& servers) {
    EXPECT_TRUE(gone(servers)) << "a server outlived the shell or was left unreaped";
    EXPECT_TRUE(e2e::poll_until(5s, [&] { return browsers_left().empty(); }))
        << "Chromium processes of the profile are left";
  }

  pid_t browser_ = -1;
};

constexpr std::string_view kSetupFailed =
    "Failed to setup app: error encountered during setup hook: ";

TEST_F(BrowserFailure, BrowserKilledDuringHealthWaitEndsShellWith101AndReapsServers) {
  env_["ZARN_DEMO_READY_DELAY_MS"] = "4000";
  launch();
  const pid_t browser = wait_for_browser();
  ASSERT_GT(browser, 0) << shell_output();
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();

  // Still in the health wait: the editor server does not count as ready yet.
  std::string port;
  for (const std::string& pair : e2e::environment(both[0])) {
    if (pair.starts_with("PORT=")) port = pair.substr(5);
  }
  ASSERT_FALSE(port.empty());
  const auto health = e2e::http_get(static_cast<uint16_t>(std::stoi(port)), "/api/health");
  ASSERT_TRUE(!health || health->status == 503) << health->status;
  ASSERT_FALSE(shell_->wait_for(0ms)) << shell_output();

  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  EXPECT_EQ(shell_->wait_for(30s), 101) << shell_output();
  const std::string output = shell_output();
  EXPECT_NE(output.find(std::string(kSetupFailed) + "the browser engine is no longer running: "
                                                    "the browser ended unexpectedly (signal 9)"),
            std::string::npos)
      << output;
  EXPECT_FALSE(e2e::process_exists(browser)) << "the shell did not reap its browser";
  expect_nothing_left(both);
}

TEST_F(BrowserFailure, SilentBrowserFailsWindowAfterDeadlineAndIsKilled) {
  env_["ZARN_DEMO_READY_DELAY_MS"] = "1000";
  launch();
  const pid_t browser = wait_for_browser();
  ASSERT_GT(browser, 0) << shell_output();
  // Chromium runs in a process group of its own; the browser process alone reads the
  // DevTools pipe, so stopping it silences the pipe while its helpers run on.
  ASSERT_EQ(::getpgid(browser), browser);
  ASSERT_EQ(::kill(browser, SIGSTOP), 0);
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();

  EXPECT_EQ(shell_->wait_for(60s), 101) << shell_output();
  const std::string output = shell_output();
  EXPECT_NE(output.find(std::string(kSetupFailed) +
                        "the browser engine is not running: the browser did not answer on its "
                        "DevTools pipe in time"),
            std::string::npos)
      << output;
  EXPECT_FALSE(e2e::process_exists(browser)) << "the shell did not kill and reap its browser";
  expect_nothing_left(both);
}

// The browser's end is known once its pipe is read for the window; a window handed over
// after that would start a second Chromium on the profile (its singleton socket is stale, so
// the hand-over falls back to a fresh `chromium --app`). A wrapper in front of the real
// Chromium counts the starts.
TEST_F(BrowserFailure, BrowserKilledAfterItsFirstAnswerIsNotStartedAgainForTheWindow) {
  const std::string real = "/usr/lib/chromium/chromium";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << real << " is not installed";
  const std::string starts = dir_ / "browser-starts";
  const std::string wrapper = dir_ / "chromium";
  test_support::write_file(
      wrapper, "#!/bin/sh\necho \"$*\" >> '" + starts + "'\nexec " + real + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  env_["MERVANE_CHROMIUM"] = wrapper;
  env_["ZARN_DEMO_READY_DELAY_MS"] = "3000";
  launch();
  const pid_t browser = wait_for_browser();
  ASSERT_GT(browser, 0) << shell_output();
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();
  // Up and serving DevTools: its first answers are in the pipe, where the shell, busy with
  // the health wait, reads them only for the window.
  ASSERT_TRUE(e2e::poll_until(10s, [&] {
    auto version = e2e::http_get(debug_port_, "/json/version");
    return version && version->status == 200;
  }));
  ::usleep(200 * 1000);
  ASSERT_FALSE(shell_->wait_for(0ms)) << shell_output();
  ASSERT_EQ(::kill(browser, SIGKILL), 0);

  EXPECT_EQ(shell_->wait_for(30s), 101) << shell_output();
  EXPECT_NE(shell_output().find("the browser ended unexpectedly (signal 9)"), std::string::npos)
      << shell_output();
  const std::string started = test_support::read_file(starts);
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1)
      << "Chromium was started again after the browser had ended:\n"
      << started;
  expect_nothing_left(both);
}

// Chromium that cannot be started at all is found before any server is: the data folder,
// made by the servers' boot, never appears.
TEST_F(BrowserFailure, BrowserThatCannotStartEndsShellWith101BeforeAnyServer) {
  const std::string not_a_program = dir_ / "not-a-program";
  test_support::write_file(not_a_program, "no program, just text\n");
  ::chmod(not_a_program.c_str(), 0755);
  struct Case {
    std::string chromium;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/chromium",
       "MERVANE_CHROMIUM is set to \"/nonexistent/chromium\", which is not a runnable file"},
      {not_a_program, "cannot start the browser " + not_a_program + ": cannot run " +
                          not_a_program + ": Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chromium);
    env_["MERVANE_CHROMIUM"] = c.chromium;
    launch();
    EXPECT_EQ(shell_->wait_for(30s), 101) << shell_output();
    EXPECT_NE(shell_output().find(c.said), std::string::npos) << shell_output();
    EXPECT_FALSE(std::filesystem::exists(data_dir())) << "a server was started";
    EXPECT_TRUE(browsers_left().empty());
  }
}

}  // namespace
