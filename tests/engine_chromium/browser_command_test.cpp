/*
 * Checks the strings the engine derives from a BrowserLaunch: the browser's argument list, the
 * shorter list for opening a window, the environment, and the rewritten switches. Two builders
 * supply the input. launch_of gives a launch with fixed paths, which the expectations repeat
 * literally, and with_switches swaps in another switch list. The tests only compare returned
 * values and keep nothing between them, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/engine/browser_command.hpp"

namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The given --user-data-dir contradicts profile_dir on purpose, so a test can tell from the value
// which of the two prevailed.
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
  // The contradicting switch is passed on, not filtered out, so the override rests on position
  // alone.
  EXPECT_EQ(arguments[2], "--user-data-dir=/elsewhere");
  // Chromium takes the last of a repeated switch: the profile must be ours.
  const auto last_profile =
      std::find_if(arguments.rbegin(), arguments.rend(),
                   [](const std::string& a) { return a.starts_with("--user-data-dir="); });
  // The search runs from the back, so it stops at /p/cef and does not reach /elsewhere at index 2.
  // Putting our switches before the given ones would turn this around.
  EXPECT_EQ(*last_profile, "--user-data-dir=/p/cef");
  for (const char* expected :
       {"--no-startup-window", "--remote-debugging-pipe", "--no-first-run",
        "--no-default-browser-check", "--enable-logging", "--log-file=/p/cef/cef.log"}) {
    EXPECT_TRUE(has(arguments, expected)) << expected;
  }
}

// Both argument lists are checked for both values of as_root, so adding or dropping the switch in
// just one of them fails here.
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
  // Levels are shared: default, verbose and info all give 0, then warning, error and fatal give 1,
  // 2 and 3. LOGSEVERITY_DISABLE has no level and is checked separately below.
  const struct {
    cef_log_severity_t severity;
    const char* level;
  } cases[] = {{LOGSEVERITY_DEFAULT, "--log-level=0"}, {LOGSEVERITY_VERBOSE, "--log-level=0"},
               {LOGSEVERITY_INFO, "--log-level=0"},    {LOGSEVERITY_WARNING, "--log-level=1"},
               {LOGSEVERITY_ERROR, "--log-level=2"},   {LOGSEVERITY_FATAL, "--log-level=3"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(has(engine::browser_arguments(launch_of(false, c.severity)), c.level)) << c.level;
  }
  // Disabling must remove the whole group. The prefix "--log-" covers --log-level and --log-file
  // together, so a leftover file switch fails as well.
  const auto silent = engine::browser_arguments(launch_of(false, LOGSEVERITY_DISABLE));
  EXPECT_FALSE(std::any_of(silent.begin(), silent.end(), [](const std::string& a) {
    return a.starts_with("--enable-logging") || a.starts_with("--log-");
  }));
}

TEST(BrowserCommand, WindowLaunchHandsTheAddressToTheSameProfile) {
  // The whole list is compared, so this also shows what stays out of a window launch: the given
  // --user-agent=Z, the given profile and the logging switches.
  EXPECT_EQ(
      engine::window_arguments(launch_of(false, LOGSEVERITY_DEFAULT), "http://127.0.0.1:3000/"),
      (std::vector<std::string>{"/usr/bin/chromium", "--app=http://127.0.0.1:3000/",
                                "--user-data-dir=/p/cef"}));
}

}  // namespace

namespace {

// Everything but the switch list stays as launch_of sets it: not root, default severity, profile
// in /p/cef.
engine::BrowserLaunch with_switches(std::vector<std::string> switches) {
  engine::BrowserLaunch launch = launch_of(false, LOGSEVERITY_DEFAULT);
  launch.switches = std::move(switches);
  return launch;
}

TEST(BrowserSwitches, ChromiumReadsTheProgramsSwitchesWithTheirMeaning) {
  // The expectations splice this list in as one piece, so its order counts as much as its content.
  const std::string ours =
      "PersistentHistograms,MediaRouter,DialMediaRouteProvider,OptimizationHints,Translate,"
      "AutofillServerCommunication,NetworkTimeServiceQuerying";
  // In the third row the last --disable-features holds "Vulkan, B". The list above is appended to
  // it, then only VulkanFromANGLE and DefaultANGLEVulkan, because Vulkan is already named; the
  // earlier "A" stays untouched. Where no --disable-features was given, as in the first and last
  // rows, a new one is added at the end.
  const struct {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> read;
  } cases[] = {
      {"shell's own options that Chromium would obey as another program are dropped",
       {"--help", "--debug", "-h", "-g", "--version", "--product-version", "--user-agent=Z"},
       {"--debug", "-g", "--user-agent=Z", "--disable-features=" + ours}},
      {"Vulkan switches turn into features of the one effective --disable-features",
       {"--disable-features=Foo", "--ozone-platform=x11", "--disable-vulkan"},
       {"--disable-features=Foo," + ours + ",Vulkan,VulkanFromANGLE,DefaultANGLEVulkan",
        "--ozone-platform=x11", "--disable-vulkan"}},
      {"only the last --disable-features counts, so that one takes the additions",
       {"--disable-features=A", "--disable-gpu-vulkan", "--disable-features=Vulkan, B"},
       {"--disable-features=A", "--disable-gpu-vulkan",
        "--disable-features=Vulkan, B," + ours + ",VulkanFromANGLE,DefaultANGLEVulkan"}},
      {"without Vulkan switches Vulkan is the policy's business",
       {"--enable-media-stream"},
       {"--enable-media-stream", "--disable-features=" + ours}},
  };
  for (const auto& c : cases) {
    // Comparing vectors pins order and spelling too: the blank in "Vulkan, B" must survive.
    EXPECT_EQ(engine::effective_switches(with_switches(c.given)), c.read) << c.name;
  }
}

TEST(BrowserSwitches, TheWarmBrowserGetsTheEffectiveSwitchesAndTheProgramsClass) {
  const auto arguments =
      engine::browser_arguments(with_switches({"--help", "--disable-features=Foo"}));
  EXPECT_FALSE(has(arguments, "--help"));
  // The given Foo list has to be extended in place; a second switch beside it would make the count
  // 2.
  EXPECT_EQ(
      std::count_if(arguments.begin(), arguments.end(),
                    [](const std::string& a) { return a.starts_with("--disable-features="); }),
      1);
  // The test binary stands in for the running program.
  EXPECT_TRUE(has(arguments, "--class=test_engine_chromium"));
}

TEST(BrowserSwitches, SwitchesChromiumDoesNotKnowAreAnsweredByTheEngine) {
  EXPECT_TRUE(engine::media_streams_wanted(with_switches({"--enable-media-stream"})));
  // One letter more is another switch: the name must match in full, not as a prefix.
  EXPECT_FALSE(engine::media_streams_wanted(with_switches({"--enable-media-streams"})));
  // An empty result means there is nothing to report. An empty address counts as such, while ::1
  // is returned although it is a loopback address too.
  const struct {
    const char* address;
    const char* unbindable;
  } cases[] = {
      {"127.0.0.1", ""}, {"localhost", ""}, {"", ""}, {"::1", "::1"}, {"0.0.0.0", "0.0.0.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine::unbindable_debugging_address(
                  with_switches({std::string("--remote-debugging-address=") + c.address})),
              c.unbindable)
        << c.address;
  }
  // Leaving the switch out gives the same answer as giving it an empty value.
  EXPECT_EQ(engine::unbindable_debugging_address(with_switches({})), "");
  // The value comes from profile_dir, not from the /elsewhere among the given switches.
  EXPECT_EQ(engine::browser_environment(launch_of(false, LOGSEVERITY_DEFAULT)),
            (std::vector<std::string>{"CHROME_CONFIG_HOME=/p/cef"}));
}

}  // namespace
