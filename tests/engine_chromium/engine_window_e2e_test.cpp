// The engine over the system's Chromium under a private Xvfb: a window on a local server,
// its loads, statuses, init scripts, size and minimum size, its close and the browser's end.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_chromium/chromium_support.hpp"
#include "support/support.hpp"

namespace {

using namespace engine_test;
using test_support::TempDir;

const char* const kProbe = ENGINE_PROBE;

// Records each run in the server's log (synchronously, so it is there before the load is
// reported), then walks the page on from /start to a 404.
constexpr const char* kFirstScript = "window.__order = 'first';";
constexpr const char* kSecondScript =
    "(() => { const x = new XMLHttpRequest();"
    " x.open('GET', '/ran?path=' + location.pathname + '&order=' + window.__order + '&top=' +"
    " (window === top) + '&size=' + innerWidth + 'x' + innerHeight, false); x.send();"
    " if (location.pathname === '/start') location.href = '/missing'; })()";

std::map<std::string, Page> pages() {
  return {
      {"/start", {200, "<title>start</title><iframe src='/frame'></iframe>"}},
      {"/frame", {200, "<p>frame</p>"}},
      // Its own script moves on, since init scripts do not run after a 404. Both pages lie
      // about their status in their own world: neither lie may decide.
      {"/missing",
       {404,
        "<script>Performance.prototype.getEntriesByType = () => [{responseStatus: 200}];"
        "addEventListener('load', () => setTimeout(() => "
        "location.href = '/final', 300));</script>"}},
      {"/final",
       {200,
        "<title>final</title><script>Performance.prototype.getEntriesByType = () =>"
        " [{responseStatus: 404}];</script>"}},
      {"/ran", {204, ""}},
  };
}

// The warm browser of a profile (not one of its helpers), with its command line.
std::pair<pid_t, std::string> browser_of(const std::string& profile) {
  for (pid_t pid : processes_with("--user-data-dir=" + profile)) {
    const std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (text.find("--remote-debugging-pipe") != std::string::npos &&
        text.find("--type=") == std::string::npos) {
      return {pid, text};
    }
  }
  return {-1, ""};
}

class EngineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    xvfb_ = std::make_unique<Xvfb>();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    // Whatever a failed test left running goes before the display does.
    probe_.reset();
    if (dir_) {
      for (pid_t pid : processes_with(dir_->path())) kill(pid, SIGKILL);
      EXPECT_TRUE(wait_until_none(dir_->path()));
    }
    xvfb_.reset();
  }

  Child& start_probe(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{kProbe, profile()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    probe_ = std::make_unique<Child>(
        argv,
        std::map<std::string, std::string>{{"DISPLAY", xvfb_->display()}, {"MERVANE_CHROMIUM", ""}},
        dir_->path() + "/probe.err");
    return *probe_;
  }
  std::string profile() const { return dir_->path() + "/" + profile_name_; }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::string profile_name_ = "cef";
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Child> probe_;
};

TEST_F(EngineWindow, LoadsRunScriptsOnlyAfter2xxInTheMainFrameAndCloseEndsEverything) {
  HttpServer server(pages());
  Child& probe = start_probe({"--url=" + server.url("/start"), "--inner=1440x900", "--min=960x600",
                              std::string("--script=") + kFirstScript,
                              std::string("--script=") + kSecondScript, "plain-argument"});
  ASSERT_EQ(probe.line(), "initialized") << probe.error_output();
  EXPECT_EQ(probe.line(), "context");
  EXPECT_EQ(probe.line(), "window 1") << probe.error_output();
  EXPECT_EQ(probe.line(), "load 200");
  EXPECT_EQ(probe.line(), "load 404");
  EXPECT_EQ(probe.line(), "load 200");

  std::vector<std::string> runs;
  for (const auto& request : server.requests()) {
    if (request.starts_with("/ran")) runs.push_back(request);
  }
  // Once per 2xx load, in order, in the main frame only. The first load may still see the
  // window's first size; by the last the content area has its own.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].starts_with("/ran?path=/start&order=first&top=true&size=")) << runs[0];
  EXPECT_EQ(runs[1], "/ran?path=/final&order=first&top=true&size=1440x900");

  // Chromium's command line: the application's switch is there, the plain argument is not.
  const std::string command_line = browser_of(profile()).second;
  ASSERT_FALSE(command_line.empty());
  EXPECT_NE(command_line.find("--mervane-probe-switch"), std::string::npos);
  EXPECT_EQ(command_line.find("plain-argument"), std::string::npos);

  // The app window keeps the shell's title whatever the page calls itself, and its
  // minimum is 960x600 of page plus what Chromium draws around it.
  const std::string props =
      run_output("DISPLAY=" + xvfb_->display() +
                 " sh -c 'for w in $(xwininfo -root -children | sed -n \"s/^ *\\(0x[0-9a-f]*\\) "
                 ".*/\\1/p\"); do"
                 " xprop -id $w _NET_WM_NAME WM_NAME WM_CLASS WM_NORMAL_HINTS; done' 2>/dev/null");
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"probe\""), std::string::npos) << props;
  EXPECT_EQ(props.find("\"final\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 960 by "), std::string::npos) << props;

  probe.write("close\n");
  EXPECT_EQ(probe.line(), "destroyed");
  EXPECT_EQ(probe.line(), "shutdown refs 0 0");
  EXPECT_EQ(probe.wait(), 0);
  EXPECT_TRUE(wait_until_none(profile()));
}

TEST_F(EngineWindow, ABrowserThatDiesTakesItsWindowsWithIt) {
  Child& probe = start_probe({"--url=data:text/html;charset=utf-8,<title>x</title>x"});
  ASSERT_EQ(probe.line(), "initialized") << probe.error_output();
  EXPECT_EQ(probe.line(), "context");
  EXPECT_EQ(probe.line(), "window 1") << probe.error_output();
  EXPECT_EQ(probe.line(), "load 200");

  const pid_t browser = browser_of(profile()).first;
  ASSERT_GT(browser, 0);
  kill(browser, SIGKILL);
  EXPECT_EQ(probe.line(), "destroyed");
  EXPECT_EQ(probe.line(), "shutdown refs 0 0");
  EXPECT_EQ(probe.wait(), 0);
  EXPECT_NE(probe.error_output().find("the browser ended unexpectedly (signal 9)"),
            std::string::npos)
      << probe.error_output();
  EXPECT_TRUE(wait_until_none(profile()));
}

// Too long a path for the profile's singleton socket: the window goes through a second
// Chromium start instead, which must be reaped.
TEST_F(EngineWindow, AProfileBeyondTheSocketPathLimitStillGetsItsWindow) {
  profile_name_ = std::string(120, 'p');
  Child& probe = start_probe({"--url=data:text/html;charset=utf-8,<title>x</title>x"});
  ASSERT_EQ(probe.line(), "initialized") << probe.error_output();
  EXPECT_EQ(probe.line(), "context");
  EXPECT_EQ(probe.line(), "window 1") << probe.error_output();
  EXPECT_EQ(probe.line(), "load 200");
  probe.write("close\n");
  EXPECT_EQ(probe.line(), "destroyed");
  EXPECT_EQ(probe.line(), "shutdown refs 0 0");
  EXPECT_EQ(probe.wait(), 0);
  EXPECT_TRUE(wait_until_none(profile()));
}

}  // namespace
