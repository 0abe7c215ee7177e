// The built program end to end: the real shell under a private Xvfb with the real Chromium
// and real Node servers, watched from outside through the DevTools HTTP endpoint, /proc and
// the process table.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/shell_fixture.hpp"
#include "support/support.hpp"

namespace {

using e2e::Child;
using e2e::has;
using e2e::html_escape;
using e2e::kDataPrefix;
using e2e::kIdle;
using e2e::kUserAgent;
using e2e::program;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the built shell once per test and checks it from outside: its page targets, its output
// file, its exit status and the process table. The usual path is to set `env_`, launch, wait for
// an editor or error page, note the server pids, then end the shell by closing the page or by a
// signal. Pids are collected while the shell lives, because `servers()` finds them as its
// children. After the exit they are reaped before `gone()` is asked, since a zombie still counts
// as existing.
class Shell : public e2e::ShellTest {};

TEST_F(Shell, LaunchOpensEditorAndClosingReapsBothServers) {
  launch();
  auto target = page(editor_page, 60s);
  ASSERT_TRUE(target) << shell_output();
  const std::string url = target->value("url", "");
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  EXPECT_EQ(url, "http://127.0.0.1:" + port + "/");

  auto version = e2e::http_get(debug_port_, "/json/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(json::parse(version->body).value("User-Agent", ""), kUserAgent);

  // The browser whose profile is ours carries the program's switches first, in order.
  std::vector<std::string> browser_args;
  // The profile switch may also be on subprocesses (`--type=`) and hand-over launches (`--app=`);
  // those are passed over, so the order is checked on the browser's own command line.
  for (pid_t pid : e2e::processes_with_argument("--user-data-dir=" + profile())) {
    auto args = e2e::command_line(pid);
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) {
          return a.starts_with("--type=") || a.starts_with("--app=");
        })) {
      browser_args = args;
    }
  }
  // Gives the index of an argument, or the list's size when it is missing. The chain of
  // comparisons below therefore proves presence as well as order: a missing switch has the largest
  // index and cannot be less than the next one, and the last is held against the size itself.
  auto at = [&](const std::string& arg) {
    return std::find(browser_args.begin(), browser_args.end(), arg) - browser_args.begin();
  };
  const auto autoplay = at("--autoplay-policy=no-user-gesture-required");
  const auto ime = at("--enable-wayland-ime");
  const auto agent = at("--user-agent=" + std::string(kUserAgent));
  EXPECT_LT(autoplay, ime);
  EXPECT_LT(ime, agent);
  EXPECT_LT(agent, static_cast<long>(browser_args.size()));

  // Both servers got the environment list on top of the shell's own.
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u);
  for (pid_t server : both) {
    const auto env = e2e::environment(server);
    for (const std::string& pair : std::vector<std::string>{
             "NODE_ENV=production", "HOST=127.0.0.1", "MCP_HOST=127.0.0.1", "PORT=" + port,
             "MERVANE_BASE_URL=http://127.0.0.1:" + port, "MERVANE_DATA_DIR=" + data_dir(),
             "DATABASE_URL=" + data_dir() + "/database.sqlite",
             "MERVANE_COMFYUI_MANAGED_PROCESS=false", "HOME=" + dir_ / "home"}) {
      EXPECT_TRUE(has(env, pair)) << pair;
    }
  }

  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
  // Servers orphaned by the shell's exit fall to this process as subreaper and would stay zombies
  // until reaped here.
  e2e::reap_if_child(both);
  EXPECT_TRUE(gone(both));
  EXPECT_TRUE(std::filesystem::exists(data_dir() + "/logs/server.log"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() + "/logs/mcp.log"));
}

// The editor server exits with 3 as soon as it runs while the other script idles, so one server is
// left for the shell to end.
TEST_F(Shell, EditorServerThatExitsGivesErrorPageAndClosingReapsMcpServer) {
  env_["MERVANE_SERVER_ROOT"] = server_tree("process.exit(3);\n", kIdle);
  launch();
  auto target = page(error_page, 60s);
  ASSERT_TRUE(target) << shell_output();
  const auto mcp = servers();
  EXPECT_EQ(mcp.size(), 1u);

  const std::string output = shell_output();
  const size_t line_at = output.find("[mervane-desktop] ");
  ASSERT_NE(line_at, std::string::npos) << output;
  // The tag "[mervane-desktop] " is 18 characters long; the message is the rest of that first
  // tagged line.
  const size_t text_at = line_at + 18;
  const std::string error = output.substr(text_at, output.find('\n', text_at) - text_at);
  const std::string page_text =
      e2e::percent_decode(target->value("url", "").substr(kDataPrefix.size()));
  // The output holds the message raw and the page holds it as HTML, so it is escaped before the
  // two are compared.
  EXPECT_NE(page_text.find("<pre style='white-space:pre-wrap'>" + html_escape(error)),
            std::string::npos)
      << page_text;
  EXPECT_NE(page_text.find("<code>" + data_dir() + "/logs</code>"), std::string::npos);

  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
  e2e::reap_if_child(mcp);
  EXPECT_TRUE(gone(mcp));
}

TEST_F(Shell, SecondInstanceIsRefusedAndFirstKeepsRunning) {
  launch();
  auto target = page(editor_page, 60s);
  ASSERT_TRUE(target) << shell_output();
  const auto first_servers = wait_for_servers(2);

  // A copy with another debugging port but the same profile and data folders: the refusal then
  // comes from the shared folders, not from a port clash.
  auto env = env_;
  env["MERVANE_REMOTE_DEBUGGING_PORT"] = std::to_string(e2e::free_port());
  Child second({program()}, env, dir_ / "second.out");
  EXPECT_EQ(second.wait_for(30s), 101);
  EXPECT_NE(test_support::read_file(dir_ / "second.out").find("refused to initialize"),
            std::string::npos)
      << test_support::read_file(dir_ / "second.out");

  // A zero wait just asks whether the shell has ended; no value means it is still running.
  EXPECT_FALSE(shell_->wait_for(0ms));
  // Equal pids show that the servers were neither stopped nor restarted, which a count would miss.
  EXPECT_EQ(servers(), first_servers);
  EXPECT_TRUE(
      page([&](const json& t) { return t.value("id", "") == target->value("id", ""); }, 5s));
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
}

TEST_F(Shell, EngineSubprocessEndsAtOnceWithoutWindowOrServer) {
  EXPECT_EQ(launch({"--type=renderer"}).wait_for(30s), 0) << shell_output();
  // `prepare_run()` names the data folder in the environment but does not create it, so its
  // absence shows that this run never set it up.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
  EXPECT_TRUE(e2e::processes_with_argument("--user-data-dir=" + profile()).empty());
}

TEST_F(Shell, DiagnosticsProbeWritesReportLineToTitle) {
  env_["MERVANE_DIAG"] = "1";
  launch();
  ASSERT_TRUE(page(editor_page, 60s)) << shell_output();
  auto report =
      page([](const json& t) { return t.value("title", "").starts_with("MVDIAG sab="); }, 20s);
  ASSERT_TRUE(report);
  const std::string title = report->value("title", "");
  // Each search starts one past the previous match, so the parts must come in this order: "MVDIAG
  // sab=" at 0 makes the search for " iso=" start at 1.
  size_t at = 0;
  for (const char* part :
       {"MVDIAG sab=", " iso=", " h264=", " aac=", " vp9=", " av1=", " webgl2="}) {
    const size_t found = title.find(part, at);
    ASSERT_NE(found, std::string::npos) << title;
    at = found + 1;
  }
}

TEST_F(Shell, AttachModeOpensRunningServerAndStartsNone) {
  const uint16_t port = e2e::free_port();
  // This server is a child of the test, not of the shell, so `servers()` does not list it and can
  // be expected empty below.
  extra_.push_back(
      std::make_unique<Child>(std::vector<std::string>{"node", "--import", "tsx", "server.ts"},
                              std::map<std::string, std::optional<std::string>>{
                                  {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}},
                              dir_ / "attached.out", DEMO_SERVER));
  // The server must answer before the shell is pointed at its port.
  ASSERT_TRUE(e2e::poll_until(30s, [&] {
    auto health = e2e::http_get(port, "/api/health");
    return health && health->status == 200;
  })) << test_support::read_file(dir_ / "attached.out");

  env_["MERVANE_ATTACH_PORT"] = std::to_string(port);
  launch();
  auto target = page(editor_page, 60s);
  ASSERT_TRUE(target) << shell_output();
  EXPECT_EQ(target->value("url", ""), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(servers().empty());
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
  EXPECT_FALSE(extra_[0]->wait_for(0ms)) << "the attached server was stopped";
}

TEST_F(Shell, AttachTextNamingAnotherHostGivesErrorPage) {
  env_["MERVANE_ATTACH_PORT"] = "80@example.com";
  launch();
  auto target = page(error_page, 60s);
  ASSERT_TRUE(target) << shell_output();
  EXPECT_NE(shell_output().find("[mervane-desktop] attach address "
                                "http://127.0.0.1:80@example.com is not a local http address\n"),
            std::string::npos)
      << shell_output();
  EXPECT_TRUE(servers().empty());
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
}

TEST_F(Shell, SigtermDuringHealthWaitEndsShellAndReapsServers) {
  // Idle scripts never listen on a port, so the health wait is still going on when the signal
  // arrives.
  env_["MERVANE_SERVER_ROOT"] = server_tree(kIdle, kIdle);
  launch();
  const auto both = wait_for_servers(2);
  // Needed before the signal: `gone()` is true for an empty list, so the check at the end would
  // pass without any server.
  ASSERT_EQ(both.size(), 2u) << shell_output();
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(30s), 0) << shell_output();
  e2e::reap_if_child(both);
  EXPECT_TRUE(gone(both));
  EXPECT_TRUE(e2e::processes_with_argument("--user-data-dir=" + profile()).empty());
}

TEST_F(Shell, SigtermWithWindowOpenEndsShellAndReapsServers) {
  launch();
  ASSERT_TRUE(page(editor_page, 60s)) << shell_output();
  const auto both = wait_for_servers(2);
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(30s), 0) << shell_output();
  e2e::reap_if_child(both);
  EXPECT_TRUE(gone(both));
}

// SIGKILL cannot be caught, so the shell gets no chance to stop its servers itself; they have to
// end without its help.
TEST_F(Shell, SigkillOfShellLeavesNoServer) {
  env_["MERVANE_SERVER_ROOT"] = server_tree(kIdle, kIdle);
  launch();
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();
  ::kill(shell_->pid(), SIGKILL);
  // SIGKILL is 9, so the expected status is 128 + 9 = 137.
  EXPECT_EQ(shell_->wait_for(10s), 128 + SIGKILL);
  // Orphans come to this process, the subreaper; reap them as they end.
  EXPECT_TRUE(e2e::poll_until(10s, [&] {
    // Repeated on each poll because the two servers may end at different moments, and one that has
    // ended counts as existing until it is reaped.
    e2e::reap_if_child(both);
    return gone(both);
  }));
}

}  // namespace
