// The fixture of the end-to-end tests of the whole program: the built shell under a private
// Xvfb with its own home, data and cache folders, watched from outside through the DevTools
// HTTP endpoint, /proc and the process table.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/support.hpp"

namespace e2e {

using namespace std::chrono_literals;

// The program under test: the build tree's, or an installed one named by the install test.
inline std::string program() {
  const char* installed = std::getenv("MERVANE_E2E_PROGRAM");
  return installed && *installed ? installed : MERVANE_DESKTOP;
}

using nlohmann::json;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36 ZarnDesktop/0.1";
inline constexpr std::string_view kDataPrefix = "data:text/html;charset=utf-8,";
// A server script that runs until it is ended.
inline constexpr std::string_view kIdle = "setInterval(() => {}, 1000);\n";

inline std::string html_escape(std::string text) {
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

inline bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class ShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { e2e::become_subreaper(); }

  // Under a private Xvfb, the session an X11 desktop gives.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare_run());
    xvfb_ = std::make_unique<e2e::Xvfb>();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start (is xvfb installed?)";
    env_["DISPLAY"] = xvfb_->display();
    env_["XDG_SESSION_TYPE"] = "x11";
    env_["WAYLAND_DISPLAY"] = std::nullopt;
  }

  // The folders, the debugging port and the environment of every run, whatever its display:
  // a fixture on another display sets DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE itself.
  void prepare_run() {
    ASSERT_TRUE(std::filesystem::exists(DEMO_SERVER "/node_modules/tsx"))
        << "demo/server/node_modules is missing: run `npm ci` in demo/server (scripts/setup.sh "
           "does)";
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

  // `launcher`: a program that execs the shell with its own process state (a wrapper).
  Child& launch(std::vector<std::string> args = {}, std::vector<std::string> launcher = {}) {
    launcher.push_back(program());
    launcher.insert(launcher.end(), args.begin(), args.end());
    shell_ = std::make_unique<Child>(launcher, env_, dir_ / "shell.out");
    return *shell_;
  }

  std::string shell_output() const { return test_support::read_file(dir_ / "shell.out"); }

  // The page targets listed now.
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

  // The first page target that satisfies the check, within the time.
  std::optional<json> page(std::function<bool(const json&)> check, e2e::milliseconds timeout) {
    return e2e::poll_until(timeout, [&]() -> std::optional<json> {
      for (const json& target : pages()) {
        if (check(target)) return target;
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

}  // namespace e2e
