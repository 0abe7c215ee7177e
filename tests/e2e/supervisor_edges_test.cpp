// The shell as launchers and a busy machine start it: a parent that ignores SIGCHLD and
// blocks the stop signals, and another program that takes the editor server's port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/shell_fixture.hpp"
#include "support/support.hpp"

namespace {

using e2e::Child;
using e2e::kIdle;
using nlohmann::json;
using namespace std::chrono_literals;

// What some launchers and service managers hand down through exec: SIGCHLD ignored and the
// stop signals blocked.
const std::vector<std::string> kCarelessLauncher = {
    "perl", "-e",
    "use POSIX; $SIG{CHLD} = 'IGNORE'; "
    "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT, SIGTERM, SIGHUP)); "
    "exec { $ARGV[0] } @ARGV or exit 127"};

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

class SupervisorEdges : public e2e::ShellTest {
 protected:
  bool output_within(const std::string& text, e2e::milliseconds timeout) const {
    return e2e::poll_until(timeout, [&] { return shell_output().find(text) != std::string::npos; });
  }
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
  launch({}, kCarelessLauncher);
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
  launch({}, kCarelessLauncher);
  // Far below the 90 s health deadline that an unseen exit would run into.
  EXPECT_TRUE(output_within("[mervane-desktop] sidecar exited early with exit status: 1\n", 30s))
      << shell_output();
  auto target = page(error_page, 30s);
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
  auto target = page(error_page, 60s);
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
