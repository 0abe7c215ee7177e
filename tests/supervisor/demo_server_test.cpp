// Boot against the real demo server tree under Node, once `npm ci` has run in it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "supervisor/launch_plan.hpp"
#include "supervisor/sidecar_support.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using supervisor::Sidecars;
using test_support::EnvGuard;
using test_support::TempDir;

// One variable of a running process's environment.
std::string environ_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return "";
}

TEST(DemoServer, BootStartsBothServersAndTheEditorPageLoads) {
  const std::string tree = MERVANE_DEMO_SERVER;
  if (::access((tree + "/node_modules/tsx").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "run npm ci in " << tree << " first";
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node on PATH";
  supervisor_test::BootLock one_at_a_time;
  supervisor_test::HeldPort preferred_web(3000);
  supervisor_test::HeldPort preferred_mcp(3001);
  TempDir tmp;
  EnvGuard env;
  env.unset("MERVANE_ATTACH_PORT");
  env.set("MERVANE_DATA_DIR", tmp / "data");
  env.set("MERVANE_NODE", "node");
  env.set("MERVANE_SERVER_ROOT", tree);
  auto sidecars = std::make_shared<Sidecars>();
  std::unordered_map<std::type_index, std::any> state;
  state[typeid(Sidecars)] = std::any(sidecars);
  const auto app = window_shell::detached_handle({}, std::move(state));

  auto address = supervisor::boot(app);
  std::vector<pid_t> pids;
  if (auto locked = sidecars->lock()) {
    for (const auto& sidecar : locked->handles()) pids.push_back(sidecar.pid());
  }
  ASSERT_TRUE(address.has_value()) << address.error();
  ASSERT_EQ(pids.size(), 2u);

  const uint16_t web_port = static_cast<uint16_t>(std::stoi(address->substr(17)));
  const auto page = test_support::http_get(web_port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Zarn Video Editor</title>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("The editor is running"), std::string::npos) << page->body;
  const auto missing = test_support::http_get(web_port, "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The MCP server starts on its own; bounded so a silent one fails instead of hanging.
  const uint16_t mcp_port = static_cast<uint16_t>(std::stoi(environ_of(pids[1], "MCP_PORT")));
  bool mcp_answered = false;
  for (int tries = 0; tries < 100 && !mcp_answered; ++tries) {
    mcp_answered = supervisor::probe_health(mcp_port);
    if (!mcp_answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(mcp_answered);

  if (auto locked = sidecars->lock()) {
    for (auto& sidecar : locked->handles()) supervisor_test::stop(sidecar);
  }
  EXPECT_NE(test_support::read_file(tmp / "data/logs/server.log").find("listening"),
            std::string::npos);
}

}  // namespace
