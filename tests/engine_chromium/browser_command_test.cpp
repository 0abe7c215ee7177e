#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/engine/browser_command.hpp"

namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

engine::BrowserLaunch launch_of(bool root, cef_log_severity_t severity) {
  engine::BrowserLaunch launch;
  launch.executable = "/usr/bin/chromium";
  launch.switches = {"--user-agent=Z", "--user-data-dir=/elsewhere"};
  launch.profile_dir = "/p/cef";
  launch.log_file = "/p/cef/cef.log";
  launch.log_severity = severity;
  launch.as_root = root;
  return launch;
}

TEST(BrowserCommand, GivenSwitchesComeFirstAndOursWinAfterThem) {
  const auto arguments = engine::browser_arguments(launch_of(false, LOGSEVERITY_DEFAULT));
  ASSERT_GE(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], "/usr/bin/chromium");
  EXPECT_EQ(arguments[1], "--user-agent=Z");
  EXPECT_EQ(arguments[2], "--user-data-dir=/elsewhere");
  // Chromium takes the last of a repeated switch: the profile must be ours.
  const auto last_profile =
      std::find_if(arguments.rbegin(), arguments.rend(),
                   [](const std::string& a) { return a.starts_with("--user-data-dir="); });
  EXPECT_EQ(*last_profile, "--user-data-dir=/p/cef");
  for (const char* expected :
       {"--no-startup-window", "--remote-debugging-pipe", "--no-first-run",
        "--no-default-browser-check", "--enable-logging", "--log-file=/p/cef/cef.log"}) {
    EXPECT_TRUE(has(arguments, expected)) << expected;
  }
}

TEST(BrowserCommand, SandboxIsTurnedOffOnlyForRoot) {
  EXPECT_FALSE(
      has(engine::browser_arguments(launch_of(false, LOGSEVERITY_DEFAULT)), "--no-sandbox"));
  EXPECT_TRUE(has(engine::browser_arguments(launch_of(true, LOGSEVERITY_DEFAULT)), "--no-sandbox"));
  EXPECT_FALSE(
      has(engine::window_arguments(launch_of(false, LOGSEVERITY_DEFAULT), "u"), "--no-sandbox"));
  EXPECT_TRUE(
      has(engine::window_arguments(launch_of(true, LOGSEVERITY_DEFAULT), "u"), "--no-sandbox"));
}

TEST(BrowserCommand, LogSeverityPicksChromiumsLevel) {
  const struct {
    cef_log_severity_t severity;
    const char* level;
  } cases[] = {{LOGSEVERITY_DEFAULT, "--log-level=0"}, {LOGSEVERITY_VERBOSE, "--log-level=0"},
               {LOGSEVERITY_INFO, "--log-level=0"},    {LOGSEVERITY_WARNING, "--log-level=1"},
               {LOGSEVERITY_ERROR, "--log-level=2"},   {LOGSEVERITY_FATAL, "--log-level=3"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(has(engine::browser_arguments(launch_of(false, c.severity)), c.level)) << c.level;
  }
  const auto silent = engine::browser_arguments(launch_of(false, LOGSEVERITY_DISABLE));
  EXPECT_FALSE(std::any_of(silent.begin(), silent.end(), [](const std::string& a) {
    return a.starts_with("--enable-logging") || a.starts_with("--log-");
  }));
}

TEST(BrowserCommand, WindowLaunchHandsTheAddressToTheSameProfile) {
  EXPECT_EQ(
      engine::window_arguments(launch_of(false, LOGSEVERITY_DEFAULT), "http://127.0.0.1:3000/"),
      (std::vector<std::string>{"/usr/bin/chromium", "--app=http://127.0.0.1:3000/",
                                "--user-data-dir=/p/cef"}));
}

}  // namespace
