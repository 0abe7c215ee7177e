// The shell as launchers and a busy machine start it: a parent that ignores SIGCHLD and
// blocks the stop signals, and another program that takes the editor server's port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/support.hpp"

namespace {

using e2e::Child;
using nlohmann::json;
using namespace std::chrono_literals;

std::string program() {
  const char* installed = std::getenv("MERVANE_E2E_PROGRAM");
  return installed && *installed ? installed : MERVANE_DESKTOP;
}

// What some launchers and service managers hand down through exec: SIGCHLD ignored and the
// stop signals blocked.
const std::vector<std::string> kCarelessLauncher = {
    "perl", "-e",
    "use POSIX; $SIG{CHLD} = 'IGNORE'; "
    "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT, SIGTERM, SIGHUP)); "
    "exec { $ARGV[0] } @ARGV or exit 127"};

constexpr std::string_view kDataPrefix = "data:text/html;charset=utf-8,";
constexpr std::string_view kIdle = "setInterval(() => {}, 1000);\n";

// One mask line of /proc/<pid>/status ("SigIgn", "SigBlk"), as bits.
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::istringstream status(test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}
constexpr unsigned long long bit(int signal) {
  return 1ULL << (signal - 1);
}
constexpr unsigned long long kStopSignals = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP);

class SupervisorEdges : public testing::Test {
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
        {"MERVANE_DATA_DIR", dir_ / "data"},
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
    e2e::kill_and_reap_children_except({});
    xvfb_.reset();
  }

  Child& launch(std::vector<std::string> launcher = {}) {
    launcher.push_back(program());
    shell_ = std::make_unique<Child>(launcher, env_, dir_ / "shell.out");
    return *shell_;
  }
  std::string shell_output() const { return test_support::read_file(dir_ / "shell.out"); }

  // A server tree of the test's own; tsx comes from the demo server's packages.
  std::string server_tree(std::string_view server, std::string_view mcp) {
    const std::string root = dir_ / "tree";
    test_support::make_dirs(root + "/scripts");
    test_support::write_file(root + "/server.ts", server);
    test_support::write_file(root + "/scripts/mcp-server.ts", mcp);
    std::filesystem::create_directory_symlink(DEMO_SERVER "/node_modules", root + "/node_modules");
    return root;
  }

  std::vector<json> pages() const {
    auto list = e2e::http_get(debug_port_, "/json/list");
    if (!list || list->status != 200) return {};
    const json targets = json::parse(list->body, nullptr, false);
    std::vector<json> found;
    if (!targets.is_array()) return found;
    for (const json& target : targets) {
      if (target.value("type", "") == "page") found.push_back(target);
    }
    return found;
  }
  // The start-up error page once it has loaded, within the time.
  std::optional<json> error_page(e2e::milliseconds timeout) const {
    return e2e::poll_until(timeout, [&]() -> std::optional<json> {
      for (const json& target : pages()) {
        if (target.value("url", "").starts_with(kDataPrefix) &&
            target.value("title", "") == "Zarn Video Editor") {
          return target;
        }
      }
      return std::nullopt;
    });
  }
  bool output_within(const std::string& text, e2e::milliseconds timeout) const {
    return e2e::poll_until(timeout, [&] { return shell_output().find(text) != std::string::npos; });
  }

  // The shell's Node children.
  std::vector<pid_t> servers() const {
    std::vector<pid_t> found;
    for (pid_t child : e2e::children_of(shell_->pid())) {
      const auto args = e2e::command_line(child);
      if (std::find(args.begin(), args.end(), "tsx") != args.end()) found.push_back(child);
    }
    return found;
  }
  std::vector<pid_t> wait_for_servers(size_t count) const {
    return e2e::poll_until(30s,
                           [&]() -> std::optional<std::vector<pid_t>> {
                             auto now = servers();
                             if (now.size() < count) return std::nullopt;
                             return now;
                           })
        .value_or(std::vector<pid_t>{});
  }
  static bool gone(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), e2e::process_exists);
  }
  std::optional<int> close_and_wait(const json& target) {
    auto closed = e2e::http_get(debug_port_, "/json/close/" + target.value("id", ""));
    EXPECT_TRUE(closed && closed->status == 200);
    return shell_->wait_for(30s);
  }

  test_support::TempDir dir_;
  std::unique_ptr<e2e::Xvfb> xvfb_;
  uint16_t debug_port_ = 0;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Child> shell_;
};

TEST_F(SupervisorEdges, LauncherSignalStateReachesNeitherTheShellNorItsServers) {
  // The launcher really hands its state down; otherwise the tests below prove nothing.
  std::vector<std::string> probe = kCarelessLauncher;
  probe.insert(probe.end(), {"sleep", "30"});
  Child sleeper(probe, {}, dir_ / "sleeper.out");
  ASSERT_TRUE(e2e::poll_until(10s, [&] {
    return e2e::command_line(sleeper.pid()) == std::vector<std::string>{"sleep", "30"};
  }));
  EXPECT_TRUE(signal_mask(sleeper.pid(), "SigIgn") & bit(SIGCHLD));
  EXPECT_EQ(signal_mask(sleeper.pid(), "SigBlk") & kStopSignals, kStopSignals);

  env_["MERVANE_SERVER_ROOT"] = server_tree(kIdle, kIdle);
  launch(kCarelessLauncher);
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();
  EXPECT_FALSE(signal_mask(shell_->pid(), "SigIgn") & bit(SIGCHLD));
  EXPECT_EQ(signal_mask(shell_->pid(), "SigBlk") & kStopSignals, 0u);
  for (pid_t server : both) EXPECT_FALSE(signal_mask(server, "SigIgn") & bit(SIGCHLD));

  // A stop signal that the launcher blocked still ends the shell through its exit sequence.
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(30s), 0) << shell_output();
  e2e::reap_if_child(both);
  EXPECT_TRUE(gone(both));
}

TEST_F(SupervisorEdges, EditorServerExitUnderALauncherIgnoringSigchldIsReportedAtOnce) {
  env_["MERVANE_SERVER_ROOT"] = server_tree("process.exit(1);\n", kIdle);
  launch(kCarelessLauncher);
  // Far below the 90 s health deadline that an unseen exit would run into.
  EXPECT_TRUE(output_within("[mervane-desktop] sidecar exited early with exit status: 1\n", 30s))
      << shell_output();
  auto target = error_page(30s);
  ASSERT_TRUE(target) << shell_output();
  EXPECT_NE(e2e::percent_decode(target->value("url", ""))
                .find("sidecar exited early with exit "
                      "status: 1"),
            std::string::npos);
  const auto mcp = servers();
  EXPECT_EQ(mcp.size(), 1u);
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
  e2e::reap_if_child(mcp);
  EXPECT_TRUE(gone(mcp));
}

// The editor server finds its port taken by another program, which answers the health probe
// only once the editor server has died of it.
constexpr std::string_view kPortTaker = R"js(
import { spawn } from "node:child_process";
import { createServer } from "node:net";

const other = `
const fs = require("node:fs");
const http = require("node:http");
const editor = Number(process.argv[1]);
const dead = () => {
  try { return fs.readFileSync("/proc/" + editor + "/stat", "utf8").split(") ")[1][0] === "Z"; }
  catch { return true; }
};
http.createServer((request, response) => {
  const answer = () => {
    if (!dead()) return setTimeout(answer, 20);
    response.writeHead(200, { "content-type": "text/html" });
    response.end("<title>Another Program</title>");
  };
  answer();
}).listen(Number(process.env.PORT), "127.0.0.1", () => process.stdout.write("listening\\n"));
`;
const taker = spawn(process.execPath, ["-e", other, String(process.pid)],
                    { detached: true, stdio: ["ignore", "pipe", "inherit"] });
taker.stdout.once("data", () => {
  createServer().once("error", (error) => {
    console.error(error.code);
    process.exit(1);
  }).listen(Number(process.env.PORT), "127.0.0.1");
});
)js";

TEST_F(SupervisorEdges, ReadyAnswerFromTheProgramThatTookThePortGivesTheErrorPage) {
  env_["MERVANE_SERVER_ROOT"] = server_tree(kPortTaker, kIdle);
  launch();
  auto target = error_page(60s);
  ASSERT_TRUE(target) << shell_output();
  EXPECT_NE(shell_output().find("[mervane-desktop] sidecar exited early with exit status: 1\n"),
            std::string::npos)
      << shell_output();
  for (const json& page : pages()) {
    EXPECT_FALSE(page.value("url", "").starts_with("http://127.0.0.1:")) << page.dump();
  }
  EXPECT_NE(test_support::read_file(dir_ / "data/logs/server.log").find("EADDRINUSE"),
            std::string::npos);
  const auto mcp = servers();
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
  e2e::reap_if_child(mcp);
  EXPECT_TRUE(gone(mcp));
}

}  // namespace
