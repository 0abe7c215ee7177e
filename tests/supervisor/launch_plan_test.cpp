#include "supervisor/launch_plan.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "supervisor/sidecar_support.hpp"

namespace {

using supervisor::EnvList;
using supervisor::Sidecars;
using supervisor_test::HeldPort;
using test_support::EnvGuard;
using test_support::make_dirs;
using test_support::TempDir;
using test_support::write_file;

bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

TEST(PickPort, KeepsAFreePortAndReplacesAHeldOne) {
  HeldPort held(0);
  ASSERT_NE(held.port(), 0);
  const uint16_t other = supervisor::pick_port(held.port());
  EXPECT_NE(other, held.port());
  EXPECT_NE(other, 0);
  // Nothing stays bound: the port picked can be taken at once.
  HeldPort again(other);
  EXPECT_EQ(again.port(), other);

  const uint16_t free_port = supervisor_test::refused_port();
  EXPECT_EQ(supervisor::pick_port(free_port), free_port);
}

TEST(PickPort, GivesThePreferredPortWhenNothingCanBeBound) {
  HeldPort held(0);
  ASSERT_NE(held.port(), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No descriptor can be opened, so neither bind can happen.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    ::_exit(supervisor::pick_port(held.port()) == held.port() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProxyCodec, OnlyAMarkerInTheFolderNamedByCefPathGivesH264) {
  TempDir tmp;
  EnvGuard env;
  make_dirs(tmp / "file-marker");
  write_file(tmp / "file-marker/codecs.marker", "");
  make_dirs(tmp / "folder-marker/codecs.marker");
  make_dirs(tmp / "broken-marker");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "broken-marker/codecs.marker");
  make_dirs(tmp / "no-marker");
  const std::string odd = tmp.path() + "/odd-\xff";
  make_dirs(odd);
  write_file(odd + "/codecs.marker", "");

  struct Case {
    std::optional<std::string> cef_path;
    const char* codec;
  };
  const Case cases[] = {
      {tmp / "file-marker", "h264"},
      {tmp / "folder-marker", "h264"},
      {tmp / "broken-marker", "vp9"},
      {tmp / "no-marker", "vp9"},
      {odd, "vp9"},  // not valid UTF-8: counts as unset
      {std::nullopt, "vp9"},
  };
  for (const Case& c : cases) {
    if (c.cef_path) {
      env.set("CEF_PATH", *c.cef_path);
    } else {
      env.unset("CEF_PATH");
    }
    EXPECT_EQ(supervisor::proxy_codec(), c.codec) << c.cef_path.value_or("(unset)");
  }
}

TEST(ToolPath, ElementsInOrderWithTheShellPathAlwaysInItsPlace) {
  TempDir tmp;
  EnvGuard env;
  const std::string root = tmp / "tree/server";
  const std::string remotion = root + "/node_modules/@remotion";
  make_dirs(remotion);

  env.unset("PATH");
  EXPECT_EQ(supervisor::tool_path(root), "");
  make_dirs(tmp / "tree/ffmpeg");
  write_file(tmp / "tree/ffmpeg/ffmpeg", "");
  EXPECT_EQ(supervisor::tool_path(root), tmp / "tree/ffmpeg:");
  // A trailing slash names the same server root, with the same folder beside it.
  EXPECT_EQ(supervisor::tool_path(root + "/"), tmp / "tree/ffmpeg:");

  for (const char* name : {"compositor-linux-x64-gnu", "compositor-linux-x64-musl"}) {
    make_dirs(remotion + "/" + name);
    write_file(remotion + "/" + name + "/ffmpeg", "");
  }
  // Neither of these holds a usable ffmpeg under a "compositor-" name.
  make_dirs(remotion + "/compositor");
  write_file(remotion + "/compositor/ffmpeg", "");
  make_dirs(remotion + "/compositor-empty");
  std::string listed;
  for (const auto& entry : std::filesystem::directory_iterator(remotion)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("compositor-") && name != "compositor-empty")
      listed += ":" + remotion + "/" + name;
  }

  env.set("PATH", "/usr/bin");
  EXPECT_EQ(supervisor::tool_path(root), tmp / "tree/ffmpeg:/usr/bin" + listed);
  env.set("PATH", "/usr/\xff/bin");
  EXPECT_EQ(supervisor::tool_path(root), tmp / "tree/ffmpeg:" + listed);
  // A root without a parent folder has no ffmpeg folder beside it.
  env.set("PATH", "/usr/bin");
  EXPECT_EQ(supervisor::tool_path("server"), "/usr/bin");
}

EnvList fixed_pairs(const std::string& data, const std::string& temp, const std::string& path) {
  return {
      {"NODE_ENV", "production"},
      {"HOST", "127.0.0.1"},
      {"MCP_HOST", "127.0.0.1"},
      {"PORT", "3000"},
      {"MERVANE_PORT", "3000"},
      {"MCP_PORT", "45678"},
      {"MERVANE_MCP_PORT", "45678"},
      {"MERVANE_BASE_URL", "http://127.0.0.1:3000"},
      {"MERVANE_INTERNAL_WEB_URL", "http://127.0.0.1:3000"},
      {"MERVANE_WEB_URL", "http://127.0.0.1:3000"},
      {"APP_ORIGIN", "http://127.0.0.1:3000"},
      {"MERVANE_DATA_DIR", data},
      {"DATABASE_URL", data + "/database.sqlite"},
      {"MERVANE_COMFYUI_MANAGED_PROCESS", "false"},
      {"MERVANE_GPU_QUEUE_ENABLED", "false"},
      {"MERVANE_MCP_AUTO_GPU_QUEUE", "false"},
      {"TMPDIR", temp},
      {"MERVANE_PROXY_CODEC", "h264"},
      {"PATH", path},
  };
}

TEST(EnvList, NineteenPairsInOrderThenTheRemotionBrowserWhenPresent) {
  TempDir tmp;
  EnvGuard env;
  env.set("PATH", "/usr/bin:/bin");
  make_dirs(tmp / "cef");
  write_file(tmp / "cef/codecs.marker", "");
  env.set("CEF_PATH", tmp / "cef");
  const std::string root = tmp / "server";
  make_dirs(root);

  supervisor::EnvInputs inputs{3000, 45678, tmp.path() + "/data-\xff", tmp / "t/zarn-mervane",
                               root};
  const std::string data_text = tmp.path() + "/data-\xEF\xBF\xBD";
  EnvList expected = fixed_pairs(data_text, tmp / "t/zarn-mervane", "/usr/bin:/bin");
  EXPECT_EQ(supervisor::build_env_list(inputs), expected);

  const std::string browser =
      root +
      "/node_modules/.remotion/chrome-headless-shell/linux64/chrome-headless-shell-linux64/"
      "chrome-headless-shell";
  make_dirs(common::parent_folder(browser).value());
  write_file(browser, "");
  expected.emplace_back("REMOTION_BROWSER_EXECUTABLE", browser);
  EXPECT_EQ(supervisor::build_env_list(inputs), expected);
}

TEST(ApplicationDataDir, SettingBytesElseTheShellsFolder) {
  EnvGuard env;
  window_shell::Context context;
  context.config.identifier = "com.zarn.videoeditor";
  const auto app = window_shell::detached_handle(context, {});

  env.set("MERVANE_DATA_DIR", "/data/\xff");
  EXPECT_EQ(supervisor::application_data_dir(app).value_or("?"), "/data/\xff");
  env.set("MERVANE_DATA_DIR", "");
  EXPECT_EQ(supervisor::application_data_dir(app).value_or("?"), "");
  env.unset("MERVANE_DATA_DIR");
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(supervisor::application_data_dir(app).value_or("?"), "/xdg/com.zarn.videoeditor");
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  EXPECT_EQ(supervisor::application_data_dir(app).error(), "unknown path");
}

// ---- boot ----------------------------------------------------------------------------

// Each sidecar records its environment and pid in the server root, then runs the body given
// for its script.
std::string recording_runtime(const std::string& folder, const std::string& editor,
                              const std::string& mcp) {
  return supervisor_test::fake_runtime(folder,
                                       "name=${3##*/}\n"
                                       "env > \"$name.env.part\"\n"
                                       "mv \"$name.env.part\" \"$name.env\"\n"
                                       "echo $$ > \"$name.pid.part\"\n"
                                       "mv \"$name.pid.part\" \"$name.pid\"\n"
                                       "case \"$3\" in\n"
                                       "  server.ts) " +
                                           editor +
                                           " ;;\n"
                                           "  *) " +
                                           mcp +
                                           " ;;\n"
                                           "esac");
}

std::map<std::string, std::string> read_env(const std::string& path) {
  std::map<std::string, std::string> values;
  if (!supervisor_test::await_file(path)) return values;
  std::istringstream lines(test_support::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("MERVANE_ATTACH_PORT");
    env.unset("CEF_PATH");
    env.set("MERVANE_DATA_DIR", tmp / "data");
    env.set("TMPDIR", tmp / "t");
    // Holds no server.ts: a root given by the setting is not tested.
    make_dirs(root);
    env.set("MERVANE_SERVER_ROOT", root);
    use_runtime("exit 1", "exec sleep 30");
  }
  void TearDown() override {
    common::clear_stop_request();
    if (auto locked = sidecars->lock()) {
      for (auto& sidecar : locked->handles()) supervisor_test::stop(sidecar);
    }
  }

  void use_runtime(const std::string& editor, const std::string& mcp) {
    env.set("MERVANE_NODE", recording_runtime(tmp.path(), editor, mcp));
  }
  window_shell::AppHandle app(std::optional<std::string> exe = std::nullopt) {
    window_shell::Context context;
    context.config.identifier = "com.zarn.videoeditor";
    context.package_info.name = "Zarn Video Editor";
    std::unordered_map<std::type_index, std::any> state;
    state[typeid(Sidecars)] = std::any(sidecars);
    return window_shell::detached_handle(context, std::move(state), std::move(exe));
  }
  std::vector<pid_t> stored_pids() {
    std::vector<pid_t> pids;
    if (auto locked = sidecars->lock()) {
      for (const auto& sidecar : locked->handles()) pids.push_back(sidecar.pid());
    }
    return pids;
  }
  pid_t recorded_pid(const std::string& name) {
    if (!supervisor_test::await_file(root + "/" + name + ".pid")) return -1;
    return std::stoi(test_support::read_file(root + "/" + name + ".pid"));
  }

  // One boot at a time, and the preferred ports held while it runs, so every boot gets
  // ports of its own from the system whatever else runs on this machine.
  supervisor_test::BootLock one_at_a_time;
  HeldPort preferred_web{3000};
  HeldPort preferred_mcp{3001};
  TempDir tmp;
  EnvGuard env;
  std::string root = tmp / "server";
  std::shared_ptr<Sidecars> sidecars = std::make_shared<Sidecars>();
};

TEST_F(Boot, AttachModeGivesTheAddressAndStartsNothing) {
  for (const char* port : {"4000", ""}) {
    env.set("MERVANE_ATTACH_PORT", port);
    EXPECT_EQ(supervisor::boot(app()).value_or("?"), std::string("http://127.0.0.1:") + port);
  }
  EXPECT_FALSE(exists(tmp / "data"));
  EXPECT_FALSE(exists(root + "/server.ts.pid"));
  EXPECT_TRUE(stored_pids().empty());

  // Not valid UTF-8: attach mode is off and the servers start.
  env.set("MERVANE_ATTACH_PORT", "40\xff");
  EXPECT_EQ(supervisor::boot(app()).error(), "sidecar exited early with exit status: 1");
  EXPECT_EQ(stored_pids().size(), 2u);
}

TEST_F(Boot, HealthFailureStoresBothHandlesEditorFirst) {
  auto result = supervisor::boot(app());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sidecar exited early with exit status: 1");
  const auto pids = stored_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids[0], recorded_pid("server.ts"));
  EXPECT_NE(pids[1], pids[0]);
  EXPECT_TRUE(exists(tmp / "data/logs/server.log"));
  EXPECT_TRUE(exists(tmp / "data/logs/mcp.log"));
  EXPECT_TRUE(exists(tmp / "t/zarn-mervane"));

  const auto seen = read_env(root + "/server.ts.env");
  const std::string port = seen.at("PORT");
  EXPECT_EQ(seen.at("MERVANE_PORT"), port);
  EXPECT_EQ(seen.at("MERVANE_BASE_URL"), "http://127.0.0.1:" + port);
  EXPECT_EQ(seen.at("DATABASE_URL"), tmp / "data/database.sqlite");
  EXPECT_EQ(seen.at("TMPDIR"), tmp / "t/zarn-mervane");
  EXPECT_EQ(seen.at("MERVANE_PROXY_CODEC"), "vp9");
}

TEST_F(Boot, McpLaunchFailureStoresTheEditorHandleAlone) {
  use_runtime("exec sleep 30", "exec sleep 30");
  make_dirs(tmp / "data/logs/mcp.log");
  auto result = supervisor::boot(app());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "log " + tmp / "data/logs/mcp.log: Is a directory (os error 21)");
  const auto pids = stored_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(pids[0], recorded_pid("server.ts"));
}

TEST_F(Boot, StopRequestEndsTheWaitWithBothHandlesStored) {
  use_runtime("exec sleep 30", "exec sleep 30");
  common::request_stop();
  auto result = supervisor::boot(app());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stopped before the editor server answered");
  EXPECT_EQ(stored_pids().size(), 2u);
}

TEST_F(Boot, AnsweringEditorGivesItsAddress) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node on PATH";
  use_runtime(
      "exec node -e 'require(\"http\").createServer((q, s) => s.end(\"ok\"))"
      ".listen(+process.env.PORT, \"127.0.0.1\")'",
      "exec sleep 30");
  auto result = supervisor::boot(app());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "http://127.0.0.1:" + read_env(root + "/server.ts.env").at("PORT"));
  EXPECT_EQ(stored_pids().size(), 2u);
}

TEST_F(Boot, HeldPort3000MovesTheWebPortEverywhere) {
  if (preferred_web.port() != 3000) GTEST_SKIP() << "port 3000 is in use on this machine";
  (void)supervisor::boot(app());
  const auto seen = read_env(root + "/server.ts.env");
  const std::string port = seen.at("PORT");
  EXPECT_NE(port, "3000");
  EXPECT_EQ(seen.at("MERVANE_PORT"), port);
  for (const char* name :
       {"MERVANE_BASE_URL", "MERVANE_INTERNAL_WEB_URL", "MERVANE_WEB_URL", "APP_ORIGIN"}) {
    EXPECT_EQ(seen.at(name), "http://127.0.0.1:" + port) << name;
  }
}

// Restores the working folder when it goes.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(Boot, DataFolderAsGivenEmptyOrNotUtf8) {
  {
    make_dirs(tmp / "cwd");
    WorkingFolder here(tmp / "cwd");
    env.set("MERVANE_DATA_DIR", "");
    (void)supervisor::boot(app());
    EXPECT_TRUE(exists(tmp / "cwd/logs/server.log"));
    const auto seen = read_env(root + "/server.ts.env");
    EXPECT_EQ(seen.at("MERVANE_DATA_DIR"), "");
    EXPECT_EQ(seen.at("DATABASE_URL"), "database.sqlite");
  }
  TearDown();
  std::filesystem::remove_all(root);
  make_dirs(root);
  const std::string odd = tmp.path() + "/data-\xff";
  env.set("MERVANE_DATA_DIR", odd);
  (void)supervisor::boot(app());
  EXPECT_TRUE(exists(odd + "/logs/server.log"));
  const auto seen = read_env(root + "/server.ts.env");
  EXPECT_EQ(seen.at("MERVANE_DATA_DIR"), tmp.path() + "/data-\xEF\xBF\xBD");
  EXPECT_EQ(seen.at("DATABASE_URL"), tmp.path() + "/data-\xEF\xBF\xBD/database.sqlite");
}

TEST_F(Boot, TemporaryFolderThatCannotBeMadeIsStillNamed) {
  write_file(tmp / "plain-file", "");
  env.set("TMPDIR", tmp / "plain-file");
  EXPECT_EQ(supervisor::boot(app()).error(), "sidecar exited early with exit status: 1");
  EXPECT_EQ(read_env(root + "/server.ts.env").at("TMPDIR"), tmp / "plain-file/zarn-mervane");
}

TEST_F(Boot, EarlyStepsReportTheFirstFailure) {
  std::string error;
  const std::string exe_folder =
      common::parent_folder(common::executable_path(&error).value()).value();
  // The window shell's resource folder is the folder of the executable it is given.
  const std::string app_exe = tmp / "app/mervane-desktop";
  make_dirs(tmp / "app/server");
  write_file(tmp / "data-file", "");
  make_dirs(tmp / "data-with-logs-file");
  write_file(tmp / "data-with-logs-file/logs", "");

  struct Case {
    const char* what;
    std::function<void(EnvGuard&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no data folder",
       [&](EnvGuard& env) {
         env.unset("MERVANE_DATA_DIR");
         env.unset("XDG_DATA_HOME");
         env.unset("HOME");
       },
       "unknown path"},
      {"log folder under a file",
       [&](EnvGuard& env) { env.set("MERVANE_DATA_DIR", tmp / "data-file"); },
       "Not a directory (os error 20)"},
      {"log folder is a file",
       [&](EnvGuard& env) { env.set("MERVANE_DATA_DIR", tmp / "data-with-logs-file"); },
       "File exists (os error 17)"},
      {"runtime and server.ts both missing",
       [&](EnvGuard& env) {
         env.unset("MERVANE_NODE");
         env.unset("MERVANE_SERVER_ROOT");
       },
       "sidecar runtime not found at " + exe_folder + "/mervane-node"},
      {"server.ts missing", [&](EnvGuard& env) { env.unset("MERVANE_SERVER_ROOT"); },
       "server resources not found at " + tmp / "app/server"},
      {"runtime setting names nothing",
       [&](EnvGuard& env) { env.set("MERVANE_NODE", tmp / "no-node"); },
       "spawn server.ts: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EnvGuard scoped;
    c.arrange(scoped);
    auto result = supervisor::boot(app(app_exe));
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  EXPECT_TRUE(stored_pids().empty());
}

TEST(BootDeathTest, UnregisteredSidecarsEndsTheProgram) {
  EnvGuard env;
  env.unset("MERVANE_ATTACH_PORT");
  const auto app = window_shell::detached_handle({}, {});
  EXPECT_EXIT((void)supervisor::boot(app), ::testing::ExitedWithCode(101), "not registered");
}

}  // namespace
