// The engine start-up, run in a probe process over the recording engine: dispatch, failures,
// the settings record, the resources and profile folders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser/engine_startup.hpp"
#include "support/support.hpp"

// POSIX asks the program itself to declare this variable; run_probe() copies it to build the
// child's environment.
extern char** environ;

namespace {

using test_support::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// Dispatch compares this text with the start of standard error, so a change of wording in the
// start-up's message has to be made here as well.
constexpr const char* kRefused =
    "cef_initialize failed! CEF refused to initialize. This often happens when another "
    "instance is already running and holding the CEF cache lock. Please kill any other "
    "running instances.\n";

// What one probe run left behind: its exit status, its standard error and the journal lines in the
// order they were written. The status stays -1 when the probe could not be spawned.
struct ProbeRun {
  int status = -1;
  std::string error;
  std::vector<std::string> journal;

  // Compares whole lines, so "initialize" is not satisfied by "initialize_switch ..." entries.
  bool has(const std::string& entry) const {
    return std::ranges::find(journal, entry) != journal.end();
  }
  // The rest of the first entry that begins with `key` and a space.
  std::optional<std::string> value(const std::string& key) const {
    for (const auto& entry : journal) {
      // The added space stops a key from matching a longer name, and a key may hold a space
      // itself: "setting cache_path" on "setting cache_path /x" gives "/x". An entry with an empty
      // value gives "", which differs from the nullopt of a missing entry.
      if (entry.starts_with(key + " ")) return entry.substr(key.size() + 1);
    }
    return std::nullopt;
  }
  // Like value(), but keeps every match in journal order, repeats included, so that switch lists
  // can be compared by position.
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& entry : journal) {
      if (entry.starts_with(key + " ")) out.push_back(entry.substr(key.size() + 1));
    }
    return out;
  }
};

// Starts the probe with the arguments and the environment changed as given, on top of a
// private home and cache folder, and waits for it.
ProbeRun run_probe(const TempDir& dir, const std::vector<std::string>& arguments, Env changes) {
  // The defaults keep a run away from the user's real home and cache, and drop any CEF_PATH the
  // test runner inherited.
  Env base = {{"HOME", dir / "home"},
              {"XDG_CACHE_HOME", dir / "cache"},
              {"CEF_PATH", std::nullopt},
              {"FAKE_ENGINE_JOURNAL", dir / "journal"}};
  // merge() moves over only the names that `changes` lacks. A name mapped to nullopt counts as
  // present, so a case can also unset a default.
  changes.merge(base);  // a case's own value wins
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // An inherited variable is left out when `changes` names it at all; the next loop adds back
    // those with a value. That is how nullopt unsets a variable in the child without touching this
    // process.
    if (!changes.contains(text.substr(0, text.find('=')))) env_texts.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env_texts.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env_texts, so that vector must not change from here
  // until the spawn. posix_spawn finds the end of the array by the null pointer added below; argv
  // follows the same pattern.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_texts = {ENGINE_STARTUP_PROBE};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const std::string error_path = dir / "stderr";
  // The engine opens its journal for appending, so entries of an earlier run in the same folder
  // would otherwise come first.
  std::remove((dir / "journal").c_str());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int spawned =
      posix_spawn(&pid, ENGINE_STARTUP_PROBE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProbeRun run;
  if (spawned != 0) {
    // Marks the test as failed without leaving it; the caller then gets a run with status -1 and
    // an empty journal.
    ADD_FAILURE() << "cannot start the probe: " << spawned;
    return run;
  }
  int status = 0;
  // A signal may interrupt the wait before the child has ended, in which case it is simply
  // repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A probe killed by a signal gives the negated signal number, for example -6 for SIGABRT on
  // Linux, so a crash cannot be mistaken for an expected exit code such as 0 or 101.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.error = test_support::read_file(error_path);
  std::istringstream journal(test_support::read_file(dir / "journal"));
  for (std::string line; std::getline(journal, line);) run.journal.push_back(line);
  return run;
}

// One way to start the probe and the outcome expected of it. The PROBE_ variables in `env` set the
// recording engine's scripted results.
struct DispatchCase {
  const char* name;
  // GoogleTest finds this function by argument-dependent lookup and prints the case's name in
  // place of its raw bytes.
  friend void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }
  std::vector<std::string> arguments;
  Env env;
  int status;
  std::string error;  // what standard error begins with; empty: nothing at all
  // True also when the engine refuses, because cef_initialize journals "initialize" before it
  // returns the scripted result.
  bool initialized;
  // Whether browser::init() came back to the probe's main(), which then notes "returned".
  bool returned;
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, EndsEachProcessAsItsKindAndResultsSay) {
  const DispatchCase& c = GetParam();
  TempDir dir;
  Env env = c.env;
  for (auto& [name, value] : env) {
    // The case table is built before any TempDir exists, so "@file" marks a value to be replaced
    // by the path of an empty file in this test's own folder.
    if (value == "@file") {
      value = dir / "file";
      test_support::write_file(*value, "");
    }
  }
  const ProbeRun run = run_probe(dir, c.arguments, env);

  EXPECT_EQ(run.status, c.status);
  if (c.error.empty()) {
    EXPECT_EQ(run.error, "");
  } else {
    EXPECT_TRUE(run.error.starts_with(c.error)) << run.error;
  }
  EXPECT_EQ(run.has("initialize"), c.initialized);
  EXPECT_EQ(run.has("returned"), c.returned);
}

// The cases follow the engine's results. A subprocess result of 0 or more ends the process with
// status 0, so a scripted 3 is still expected as 0, while -1 gives 101. For the browser process a
// scripted 0 is the failure, as it means the engine took it for something else.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"BrowserProcess", {}, {}, 0, "", true, true},
        DispatchCase{"Subprocess", {"--type=renderer"}, {}, 0, "", false, false},
        DispatchCase{"SubprocessWithPositiveCode",
                     {"--type=gpu-process", "--lang=en"},
                     {{"PROBE_SUBPROCESS_EXECUTE", "3"}},
                     0,
                     "",
                     false,
                     false},
        DispatchCase{"SubprocessNotRun",
                     {"--type=utility"},
                     {{"PROBE_SUBPROCESS_EXECUTE", "-1"}},
                     101,
                     "cannot execute non-browser process\n",
                     false,
                     false},
        DispatchCase{"BrowserProcessNotRecognised",
                     {},
                     {{"PROBE_BROWSER_EXECUTE", "0"}},
                     101,
                     "cannot execute browser process\n",
                     false,
                     false},
        DispatchCase{"EngineRefused", {}, {{"PROBE_INITIALIZE", "0"}}, 101, kRefused, true, false},
        DispatchCase{"NoTaskRunner",
                     {},
                     {{"PROBE_NO_TASK_RUNNER", "1"}},
                     101,
                     "null task runner\n",
                     true,
                     false},
        // A regular file where the cache folder should be: the profile cannot be made.
        DispatchCase{
            "UnwritableCacheFolder", {}, {{"XDG_CACHE_HOME", "@file"}}, 0, "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte E9 opens a three-byte UTF-8 sequence but nothing follows it, so the argument is
// malformed. The empty journal shows that the check comes before even the cef_api_hash call.
TEST(EngineStartup, ArgumentThatIsNotUtf8EndsTheProcessBeforeAnyEngineCall) {
  TempDir dir;
  const ProbeRun run = run_probe(dir, {"--ok", "caf\xe9"}, {});
  EXPECT_EQ(run.status, 101);
  EXPECT_TRUE(run.error.starts_with("command-line argument is not valid UTF-8")) << run.error;
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty journal.
  EXPECT_TRUE(run.journal.empty()) << run.journal.front();
}

TEST(EngineStartup, BrowserProcessGetsTheSettingsRecordAndGivesBackTheRuntime) {
  TempDir dir;
  const ProbeRun run = run_probe(dir, {"--flag", "page.html"}, {{"CEF_PATH", dir / "cef"}});
  ASSERT_EQ(run.status, 0) << run.error;
  ASSERT_FALSE(run.journal.empty());
  EXPECT_EQ(run.journal.front(), "api_hash 14400 0") << "the API version comes first";

  // Built from the XDG_CACHE_HOME that run_probe() sets and the identifier that the probe passes
  // in.
  const std::string profile = dir / "cache/com.example.probe/cef";
  const std::string exe = std::filesystem::canonical(ENGINE_STARTUP_PROBE);
  // Each key is a field as cef_initialize journals it. "others_default" covers in one flag the
  // settings that have no entry of their own.
  const std::map<std::string, std::string> expected = {
      {"size", std::to_string(sizeof(cef_settings_t))},
      {"no_sandbox", "1"},
      {"browser_subprocess_path", exe},
      {"cache_path", profile},
      {"root_cache_path", ""},
      {"log_file", profile + "/cef.log"},
      {"log_severity", "1"},
      {"resources_dir_path", dir / "cef"},
      {"locales_dir_path", dir / "cef/locales"},
      {"multi_threaded_message_loop", "0"},
      {"external_message_pump", "0"},
      {"command_line_args_disabled", "0"},
      {"windowless_rendering_enabled", "0"},
      {"remote_debugging_port", "0"},
      {"others_default", "1"},
  };
  for (const auto& [field, value] : expected) {
    // value() gives an optional, so a field missing from the journal fails here just as a wrong
    // value does.
    EXPECT_EQ(run.value("setting " + field), value) << field;
  }
  EXPECT_TRUE(std::filesystem::is_directory(profile));

  // Both engine calls got the same main arguments and the same switch list.
  const auto execute = run.all("execute_switch");
  // The probe's two attribute groups flatten into three switches, in order and without their
  // leading dashes. More entries may follow, since the engine also lists plain arguments.
  ASSERT_GE(execute.size(), 3u);
  EXPECT_EQ(execute[0], "autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(execute[1], "enable-wayland-ime");
  EXPECT_EQ(execute[2], "probe-second=2");
  EXPECT_EQ(run.all("initialize_switch"), execute);

  EXPECT_TRUE(run.has("main_thread 1"));
  EXPECT_TRUE(run.has("queued_ready 1"));
  EXPECT_TRUE(run.has("live_command_lines 0")) << "the start-up releases its command line";
  EXPECT_TRUE(run.has("app_one_ref 1")) << "only the engine's reference is left";
}

// The subprocess path ends inside the start-up, yet the switch callback must already have run and
// the profile folder must exist by then.
TEST(EngineStartup, SubprocessStillGetsTheSwitchList) {
  TempDir dir;
  const ProbeRun run = run_probe(dir, {"--type=renderer"}, {});
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_TRUE(run.has("execute_process subprocess"));
  const auto execute = run.all("execute_switch");
  ASSERT_GE(execute.size(), 3u);
  EXPECT_EQ(execute[0], "autoplay-policy=no-user-gesture-required");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache/com.example.probe/cef"));
}

struct ResourcesCase {
  const char* name;
  friend void PrintTo(const ResourcesCase& c, std::ostream* out) { *out << c.name; }
  // nullopt leaves CEF_PATH unset, while "" sets it to an empty value; the two give different
  // folders.
  std::optional<std::string> cef_path;  // "@exe": the probe's folder
  std::string resources, locales;
};

class Resources : public ::testing::TestWithParam<ResourcesCase> {};

TEST_P(Resources, FolderComesFromCefPathElseTheExecutablesFolder) {
  const ResourcesCase& c = GetParam();
  TempDir dir;
  const std::string exe_folder =
      std::filesystem::canonical(ENGINE_STARTUP_PROBE).parent_path().string();
  // Only a leading "@exe" is replaced, and the rest is kept: "@exe/locales" becomes the probe's
  // folder followed by "/locales".
  auto expand = [&](const std::string& text) {
    return text.starts_with("@exe") ? exe_folder + text.substr(4) : text;
  };
  const ProbeRun run = run_probe(dir, {}, {{"CEF_PATH", c.cef_path}});
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.value("setting resources_dir_path"), expand(c.resources));
  EXPECT_EQ(run.value("setting locales_dir_path"), expand(c.locales));
}

// CEF_PATH is used as given, whether or not the folder exists. An empty value still counts as set,
// so the locales path becomes the relative "locales", and a trailing slash is not doubled when
// "locales" is joined on.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resources,
    ::testing::Values(ResourcesCase{"Unset", std::nullopt, "@exe", "@exe/locales"},
                      ResourcesCase{"Empty", "", "", "locales"},
                      ResourcesCase{"TrailingSlash", "/opt/cef/", "/opt/cef/", "/opt/cef/locales"},
                      ResourcesCase{"NoEngineThere", "/nonexistent", "/nonexistent",
                                    "/nonexistent/locales"}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine's strings must be valid Unicode, so each bad byte arrives as U+FFFD, which is EF BF
// BD in UTF-8: one for "caf\xe9", two for "r\xff\xfe". The folder on disk must keep the raw byte
// E9, or the profile would land beside the user's real cache.
TEST(EngineStartup, PathsThatAreNotUtf8ReachTheEngineWithReplacementsAndDiskWithRawBytes) {
  TempDir dir;
  const ProbeRun run =
      run_probe(dir, {}, {{"XDG_CACHE_HOME", dir / "caf\xe9"}, {"CEF_PATH", dir / "r\xff\xfe"}});
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.value("setting cache_path"), dir / "caf\xEF\xBF\xBD/com.example.probe/cef");
  EXPECT_EQ(run.value("setting resources_dir_path"), dir / "r\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "caf\xe9/com.example.probe/cef"));
}

struct ProfileCase {
  const char* name;
  friend void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }
  Env env;
  std::optional<std::string> account_home;
  std::string folder;
};

class ProfileFolder : public ::testing::TestWithParam<ProfileCase> {};

// Calls profile_folder() in this process without a probe, so the guard has to cover the changes
// made to the test's own environment.
TEST_P(ProfileFolder, IsTheCacheFolderElseTheTemporaryFolderWithIdentifierAndCef) {
  const ProfileCase& c = GetParam();
  test_support::EnvGuard guard;
  // All three are cleared first, so that a case sees nothing but the variables it names.
  for (const auto& name : {"XDG_CACHE_HOME", "HOME", "TMPDIR"}) guard.unset(name);
  for (const auto& [name, value] : c.env) {
    if (value) guard.set(name, *value);
  }
  EXPECT_EQ(browser::profile_folder("com.example.app", c.account_home), c.folder);
}

// The cases walk down the order of choice: an absolute XDG_CACHE_HOME, then .cache under a
// non-empty HOME, then .cache under the account's home, then TMPDIR, then /tmp. A relative or
// empty XDG_CACHE_HOME is passed over, but an empty TMPDIR is taken as it is and gives a relative
// folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileFolder,
    ::testing::Values(
        ProfileCase{"XdgCacheHome",
                    {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}},
                    "/acct",
                    "/x/cache/com.example.app/cef"},
        ProfileCase{"RelativeXdgIgnored",
                    {{"XDG_CACHE_HOME", "x/cache"}, {"HOME", "/h"}},
                    "/acct",
                    "/h/.cache/com.example.app/cef"},
        ProfileCase{"EmptyXdgIgnored",
                    {{"XDG_CACHE_HOME", ""}, {"HOME", "/h/"}},
                    std::nullopt,
                    "/h/.cache/com.example.app/cef"},
        ProfileCase{"EmptyHomeGivesAccountHome",
                    {{"HOME", ""}, {"TMPDIR", "/t"}},
                    "/acct",
                    "/acct/.cache/com.example.app/cef"},
        ProfileCase{
            "NoHomeGivesTmpdir", {{"TMPDIR", "/t"}}, std::nullopt, "/t/com.example.app/cef"},
        ProfileCase{"NoHomeEmptyTmpdir", {{"TMPDIR", ""}}, std::nullopt, "com.example.app/cef"},
        ProfileCase{"NoHomeNoTmpdir", {}, std::nullopt, "/tmp/com.example.app/cef"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
