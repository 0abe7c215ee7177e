// The setup step over a handle without an engine, where every window build fails: what it
// writes, what it returns, and that it leaves no server behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <any>
#include <memory>
#include <typeindex>

#include "common/stop_signal.hpp"
#include "main/setup.hpp"
#include "supervisor/sidecar.hpp"
#include "support/support.hpp"

namespace ws = window_shell;

namespace {

constexpr std::string_view kNoEngine = "the application has no engine";

class SetupStep : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("MERVANE_DATA_DIR", dir_ / "data");
    env_.unset("MERVANE_ATTACH_PORT");
    env_.unset("MERVANE_DIAG");
    env_.unset("MERVANE_DIAG_MP4");
    std::unordered_map<std::type_index, std::any> state;
    state[typeid(supervisor::Sidecars)] = std::any(sidecars_);
    ws::Context context;
    context.config.identifier = "com.zarn.videoeditor";
    context.package_info.name = "Zarn Video Editor";
    handle_ = std::make_unique<ws::AppHandle>(ws::detached_handle(std::move(context), state));
  }
  void TearDown() override {
    common::clear_stop_request();
    if (auto locked = sidecars_->lock()) {
      for (auto& sidecar : locked->handles()) {
        (void)sidecar.kill();
        (void)sidecar.wait();
      }
    }
  }
  // Runs the step, giving its result and what it wrote to standard error.
  std::pair<std::expected<void, ws::Error>, std::string> run() {
    ws::App app(handle_->state());
    testing::internal::CaptureStderr();
    auto result = desktop::setup(app);
    return {result, testing::internal::GetCapturedStderr()};
  }

  test_support::TempDir dir_;
  test_support::EnvGuard env_;
  std::shared_ptr<supervisor::Sidecars> sidecars_ = std::make_shared<supervisor::Sidecars>();
  std::unique_ptr<ws::AppHandle> handle_;
};

// The window shell reports the failure it is handed; the step itself stays silent.
TEST_F(SetupStep, WindowFailureIsReturnedUnchangedAndNotWritten) {
  env_.set("MERVANE_ATTACH_PORT", "4000");
  auto [result, err] = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kNoEngine);
  EXPECT_EQ(err, "");
}

TEST_F(SetupStep, AttachAddressOfAnotherHostIsABootErrorNeverLoaded) {
  env_.set("MERVANE_ATTACH_PORT", "80@example.com");
  auto [result, err] = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(err,
            "[mervane-desktop] attach address http://127.0.0.1:80@example.com is not a local "
            "http address\n");
}

TEST_F(SetupStep, StopRequestedDuringBootOpensNoWindow) {
  env_.set("MERVANE_ATTACH_PORT", "4000");
  common::request_stop();
  auto [result, err] = run();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(err, "");
}

TEST_F(SetupStep, WindowFailureAfterBootKillsAndReapsTheStoredServers) {
  // The editor server ends at once, so boot fails fast with both servers stored; the MCP
  // server keeps running until someone stops it.
  const std::string tree = dir_ / "tree";
  test_support::make_dirs(tree + "/scripts");
  test_support::write_file(tree + "/server.ts", "");
  test_support::write_file(tree + "/scripts/mcp-server.ts", "");
  test_support::make_executable(dir_ / "node",
                                "#!/bin/sh\ncase \"$3\" in *mcp*) exec sleep 60;; esac\nexit 3\n");
  env_.set("MERVANE_SERVER_ROOT", tree);
  env_.set("MERVANE_NODE", dir_ / "node");

  auto [result, err] = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kNoEngine);
  EXPECT_TRUE(err.starts_with("[mervane-desktop] ")) << err;
  EXPECT_EQ(err.find(kNoEngine), std::string::npos) << err;

  auto locked = sidecars_->lock();
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->handles().size(), 2u);
  for (auto& sidecar : locked->handles()) {
    EXPECT_TRUE(sidecar.exit_status().has_value()) << sidecar.pid();
    EXPECT_EQ(::waitpid(sidecar.pid(), nullptr, WNOHANG), -1);
  }
  const auto mcp = locked->handles()[1].exit_status();
  ASSERT_TRUE(mcp);
  EXPECT_TRUE(WIFSIGNALED(*mcp) && WTERMSIG(*mcp) == SIGKILL);
}

}  // namespace
