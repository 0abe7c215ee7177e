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

#include "e2e/harness.hpp"
#include "support/support.hpp"

namespace {

// The program under test: the build tree's, or an installed one named by the install test.
std::string program() {
  const char* installed = std::getenv("MERVANE_E2E_PROGRAM");
  return installed && *installed ? installed : MERVANE_DESKTOP;
}

using e2e::Child;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36 ZarnDesktop/0.1";
constexpr std::string_view kDataPrefix = "data:text/html;charset=utf-8,";

std::string html_escape(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class Shell : public testing::Test {
 protected:
  static void SetUpTestSuite() { e2e::become_subreaper(); }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(DEMO_SERVER "/node_modules/tsx"))
        << "demo/server/node_modules is missing: run `npm ci` in demo/server (scripts/setup.sh "
           "does)";
    xvfb_ = std::make_unique<e2e::Xvfb>();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start (is xvfb installed?)";
    debug_port_ = e2e::free_port();
    for (const char* folder : {"home", "cache", "data-home", "config"}) {
      test_support::make_dirs(dir_ / folder);
    }
    env_ = {
        {"HOME", dir_ / "home"},
        {"XDG_CACHE_HOME", dir_ / "cache"},
        {"XDG_DATA_HOME", dir_ / "data-home"},
        {"XDG_CONFIG_HOME", dir_ / "config"},
        {"MERVANE_DATA_DIR", data_dir()},
        {"MERVANE_REMOTE_DEBUGGING_PORT", std::to_string(debug_port_)},
        {"DISPLAY", xvfb_->display()},
        {"XDG_SESSION_TYPE", "x11"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"CEF_PATH", std::nullopt},
        {"MERVANE_ATTACH_PORT", std::nullopt},
        {"MERVANE_SERVER_ROOT", std::nullopt},
        {"MERVANE_NODE", std::nullopt},
        {"MERVANE_DIAG", std::nullopt},
        {"MERVANE_DIAG_MP4", std::nullopt},
        {"MERVANE_FORCE_GPU", std::nullopt},
        {"MERVANE_FORCE_SOFTWARE", std::nullopt},
        {"MERVANE_CHROMIUM", std::nullopt},
    };
  }

  void TearDown() override {
    shell_.reset();
    extra_.clear();
    e2e::kill_and_reap_children_except({});
    xvfb_.reset();
  }

  std::string data_dir() const { return dir_ / "data"; }
  std::string profile() const { return dir_ / "cache/com.zarn.videoeditor/cef"; }

  Child& launch(std::vector<std::string> args = {}) {
    args.insert(args.begin(), program());
    shell_ = std::make_unique<Child>(args, env_, dir_ / "shell.out");
    return *shell_;
  }

  std::string shell_output() const { return test_support::read_file(dir_ / "shell.out"); }

  // The first page target that satisfies the check, within the time.
  std::optional<json> page(std::function<bool(const json&)> check, e2e::milliseconds timeout) {
    return e2e::poll_until(timeout, [&]() -> std::optional<json> {
      auto list = e2e::http_get(debug_port_, "/json/list");
      if (!list || list->status != 200) return std::nullopt;
      const json targets = json::parse(list->body, nullptr, false);
      if (!targets.is_array()) return std::nullopt;
      for (const json& target : targets) {
        if (target.value("type", "") == "page" && check(target)) return target;
      }
      return std::nullopt;
    });
  }

  // Pages count once loaded (their title is the product's): the window is whole by then,
  // and closing it earlier would test the engine's window set-up rather than the shell.
  static bool editor_page(const json& target) {
    return target.value("url", "").starts_with("http://127.0.0.1:") &&
           target.value("title", "") == "Zarn Video Editor";
  }
  static bool error_page(const json& target) {
    return target.value("url", "").starts_with(kDataPrefix) &&
           target.value("title", "") == "Zarn Video Editor";
  }

  // The shell's Node children, editor server first.
  std::vector<pid_t> servers() const {
    std::vector<pid_t> found;
    for (pid_t child : e2e::children_of(shell_->pid())) {
      const auto args = e2e::command_line(child);
      if (has(args, "--import") && has(args, "tsx")) found.push_back(child);
    }
    std::sort(found.begin(), found.end(), [](pid_t a, pid_t b) {
      return has(e2e::command_line(a), "server.ts") > has(e2e::command_line(b), "server.ts");
    });
    return found;
  }
  std::vector<pid_t> wait_for_servers(size_t count) {
    auto found = e2e::poll_until(30s, [&]() -> std::optional<std::vector<pid_t>> {
      auto now = servers();
      if (now.size() < count) return std::nullopt;
      return now;
    });
    return found.value_or(std::vector<pid_t>{});
  }

  // Closes the page through DevTools and waits for the shell's end.
  std::optional<int> close_and_wait(const json& target) {
    auto closed = e2e::http_get(debug_port_, "/json/close/" + target.value("id", ""));
    EXPECT_TRUE(closed && closed->status == 200);
    return shell_->wait_for(30s);
  }

  // A server tree of the test's own; tsx comes from the demo server's packages.
  std::string server_tree(std::string_view server, std::string_view mcp) {
    const std::string root = dir_ / "tree";
    test_support::make_dirs(root + "/scripts");
    test_support::write_file(root + "/server.ts", server);
    test_support::write_file(root + "/scripts/mcp-server.ts", mcp);
    std::filesystem::create_directory_symlink(DEMO_SERVER "/node_modules", root + "/node_modules");
    return root;
  }

  static bool gone(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), e2e::process_exists);
  }

  test_support::TempDir dir_;
  std::unique_ptr<e2e::Xvfb> xvfb_;
  uint16_t debug_port_ = 0;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Child> shell_;
  std::vector<std::unique_ptr<Child>> extra_;
};

constexpr std::string_view kIdle = "setInterval(() => {}, 1000);\n";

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
  for (pid_t pid : e2e::processes_with_argument("--user-data-dir=" + profile())) {
    auto args = e2e::command_line(pid);
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) {
          return a.starts_with("--type=") || a.starts_with("--app=");
        })) {
      browser_args = args;
    }
  }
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
  e2e::reap_if_child(both);
  EXPECT_TRUE(gone(both));
  EXPECT_TRUE(std::filesystem::exists(data_dir() + "/logs/server.log"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() + "/logs/mcp.log"));
}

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
  const size_t text_at = line_at + 18;
  const std::string error = output.substr(text_at, output.find('\n', text_at) - text_at);
  const std::string page_text =
      e2e::percent_decode(target->value("url", "").substr(kDataPrefix.size()));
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

  auto env = env_;
  env["MERVANE_REMOTE_DEBUGGING_PORT"] = std::to_string(e2e::free_port());
  Child second({program()}, env, dir_ / "second.out");
  EXPECT_EQ(second.wait_for(30s), 101);
  EXPECT_NE(test_support::read_file(dir_ / "second.out").find("refused to initialize"),
            std::string::npos)
      << test_support::read_file(dir_ / "second.out");

  EXPECT_FALSE(shell_->wait_for(0ms));
  EXPECT_EQ(servers(), first_servers);
  EXPECT_TRUE(
      page([&](const json& t) { return t.value("id", "") == target->value("id", ""); }, 5s));
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
}

TEST_F(Shell, EngineSubprocessEndsAtOnceWithoutWindowOrServer) {
  EXPECT_EQ(launch({"--type=renderer"}).wait_for(30s), 0) << shell_output();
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
  extra_.push_back(
      std::make_unique<Child>(std::vector<std::string>{"node", "--import", "tsx", "server.ts"},
                              std::map<std::string, std::optional<std::string>>{
                                  {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}},
                              dir_ / "attached.out", DEMO_SERVER));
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
  env_["MERVANE_SERVER_ROOT"] = server_tree(kIdle, kIdle);
  launch();
  const auto both = wait_for_servers(2);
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

TEST_F(Shell, SigkillOfShellLeavesNoServer) {
  env_["MERVANE_SERVER_ROOT"] = server_tree(kIdle, kIdle);
  launch();
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();
  ::kill(shell_->pid(), SIGKILL);
  EXPECT_EQ(shell_->wait_for(10s), 128 + SIGKILL);
  // Orphans come to this process, the subreaper; reap them as they end.
  EXPECT_TRUE(e2e::poll_until(10s, [&] {
    e2e::reap_if_child(both);
    return gone(both);
  }));
}

}  // namespace
