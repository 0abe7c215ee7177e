/*
 * Launches shell scripts in place of the server runtime and judges each launch by what the script
 * wrote to its log. A launch gives either a sidecar handle or an error text, so the tests assert
 * success before they move the handle into run_to_end, which waits for the end and reads the log.
 * The merging of environments is also checked on its own, without a process. The last test puts a
 * process between itself and the sidecar, to see what happens when the spawner is killed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <string>
#include <vector>

#include "supervisor/sidecar.hpp"
#include "supervisor/sidecar_support.hpp"

extern char** environ;

namespace {

using supervisor::EnvList;
using supervisor::spawn_node;
using supervisor_test::fake_runtime;
using supervisor_test::Reaped;
using test_support::EnvGuard;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs the sidecar to its end and gives its log.
std::string run_to_end(supervisor::Sidecar sidecar, const std::string& log) {
  // Waiting before reading makes sure that the script has written its last line. If the wait
  // fails, Reaped still cleans up.
  Reaped reaped(std::move(sidecar));
  EXPECT_TRUE(reaped->wait().has_value());
  return read_file(log);
}

TEST(SpawnNode, ChildGetsArgumentsFolderNullInputAndTheListOnTopOfTheEnvironment) {
  TempDir tmp;
  EnvGuard env;
  // INHERITED is set only here, OVERRIDDEN here and in the list, and TWICE twice in the list,
  // where the last value must win.
  env.set("INHERITED", "kept");
  env.set("OVERRIDDEN", "from the shell");
  // Not close-on-exec: the launch itself must keep it from the server.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  // Numbers 0 to 2 are the child's standard streams, which are open in any case and would spoil
  // the check.
  ASSERT_GE(leaked, 3);
  const std::string runtime = fake_runtime(tmp.path(), R"sh(
echo "args: $*"
echo "cwd: $(pwd)"
if read line; then echo "stdin: data"; else echo "stdin: eof"; fi
echo "stdin is $(readlink /proc/self/fd/0)"
if [ -e /proc/self/fd/$LEAKED ]; then echo "leaked: open"; else echo "leaked: closed"; fi
echo "INHERITED=$INHERITED OVERRIDDEN=$OVERRIDDEN TWICE=$TWICE PATH=$PATH")sh");
  const std::string root = tmp / "root";
  test_support::make_dirs(root);
  // LEAKED tells the script which descriptor number to look for. PATH must lead to readlink, which
  // the script runs as a program.
  const EnvList list = {{"PATH", "/usr/bin:/bin"},
                        {"OVERRIDDEN", "from the list"},
                        {"TWICE", "first"},
                        {"TWICE", "second"},
                        {"LEAKED", std::to_string(leaked)}};

  auto sidecar = spawn_node(runtime, root, "server.ts", list, tmp / "server.log");
  ::close(leaked);
  ASSERT_TRUE(sidecar.has_value()) << sidecar.error();
  EXPECT_EQ(run_to_end(std::move(*sidecar), tmp / "server.log"),
            "args: --import tsx server.ts\n"
            "cwd: " +
                root +
                "\n"
                "stdin: eof\n"
                "stdin is /dev/null\n"
                "leaked: closed\n"
                "INHERITED=kept OVERRIDDEN=from the list TWICE=second PATH=/usr/bin:/bin\n");
}

// The inherited entries are NAME=value texts without the closing null pointer, which the test
// adds.
struct MergeCase {
  const char* what;
  std::vector<const char*> inherited;
  EnvList list;
  std::vector<std::string> merged;
};

TEST(MergedEnvironment, ListedNameReachesTheServerOnceWithTheListsValue) {
  // A listed name takes the place of its first inherited entry and later entries of that name go:
  // DUP=first, KEEP=1, DUP=second with DUP set to list gives DUP=list, KEEP=1. Names that were not
  // inherited follow at the end, and duplicates the list does not mention are left alone.
  const MergeCase cases[] = {
      {"name twice inherited",
       {"DUP=first", "KEEP=1", "DUP=second"},
       {{"DUP", "list"}},
       {"DUP=list", "KEEP=1"}},
      {"name three times, the list sets it twice",
       {"DUP=a", "DUP=b", "OTHER=x", "DUP=c"},
       {{"DUP", "one"}, {"DUP", "two"}},
       {"DUP=two", "OTHER=x"}},
      {"unlisted duplicates and look-alike names stay",
       {"SAME=1", "SAME=2", "DUPE=x", "DUP=y", "XDUP=z"},
       {{"DUP", "list"}},
       {"SAME=1", "SAME=2", "DUPE=x", "DUP=list", "XDUP=z"}},
      {"new names follow in list order",
       {"PATH=/bin"},
       {{"B", "2"}, {"PATH", "/usr/bin"}, {"A", ""}},
       {"PATH=/usr/bin", "B=2", "A="}},
      {"empty inherited environment", {}, {{"DUP", "list"}}, {"DUP=list"}},
  };
  for (const MergeCase& c : cases) {
    std::vector<const char*> inherited = c.inherited;
    // The null pointer marks the end of the array, as in environ; for the empty case it is the
    // only element.
    inherited.push_back(nullptr);
    EXPECT_EQ(supervisor::merged_environment(inherited.data(), c.list), c.merged) << c.what;
  }
}

TEST(SpawnNode, NameTwiceInTheShellsEnvironmentReachesTheServerOnce) {
  TempDir tmp;
  // The script's own process: its environment as the launch handed it over, before the
  // shell could tidy it.
  const std::string runtime =
      fake_runtime(tmp.path(), "tr '\\0' '\\n' < /proc/$$/environ | grep '^DUP='");
  std::vector<std::string> texts;
  // The real environment is copied along, since the list has no PATH and the script must still
  // find tr and grep.
  for (char** entry = environ; *entry; ++entry) texts.emplace_back(*entry);
  texts.emplace_back("DUP=first");
  texts.emplace_back("DUP=second");
  // Pointers are taken only once texts is complete: a growing vector moves its strings, and short
  // strings keep their characters inside the object.
  std::vector<char*> doubled;
  for (std::string& text : texts) doubled.push_back(text.data());
  doubled.push_back(nullptr);

  // The array is swapped by hand because setenv keeps one value per name and could not build the
  // duplicate.
  char** const saved = environ;
  environ = doubled.data();
  auto sidecar =
      spawn_node(runtime, tmp.path(), "server.ts", {{"DUP", "list"}}, tmp / "server.log");
  // Restored before the assertion, which may return early and leave environ pointing into
  // destroyed vectors.
  environ = saved;
  ASSERT_TRUE(sidecar.has_value()) << sidecar.error();
  EXPECT_EQ(run_to_end(std::move(*sidecar), tmp / "server.log"), "DUP=list\n");
}

TEST(SpawnNode, LogIsEmptiedAndBothStreamsLandInTheOrderWritten) {
  TempDir tmp;
  const std::string log = tmp / "server.log";
  // The old content is 4110 bytes and the new output 24, so a log that was overwritten but not
  // emptied would show its old tail. The order check also needs both streams to share one write
  // position: with separate ones, err-1 would land on top of out-1.
  write_file(log, std::string(4096, 'x') + "\nprevious run\n");
  const std::string runtime = fake_runtime(tmp.path(), R"sh(
echo out-1
echo err-1 >&2
echo out-2
echo err-2 >&2)sh");

  auto sidecar = spawn_node(runtime, tmp.path(), "server.ts", {}, log);
  ASSERT_TRUE(sidecar.has_value()) << sidecar.error();
  EXPECT_EQ(run_to_end(std::move(*sidecar), log), "out-1\nerr-1\nout-2\nerr-2\n");
}

TEST(SpawnNode, RuntimeIsFoundAlongTheListPathOrInsideTheServerRoot) {
  TempDir tmp;
  const std::string tools = tmp / "tools";
  const std::string root = tmp / "root";
  test_support::make_dirs(tools);
  test_support::make_dirs(root + "/bin");
  test_support::make_executable(tools + "/zarn-test-node", "#!/bin/sh\necho along the list\n");
  test_support::make_executable(root + "/bin/node", "#!/bin/sh\necho inside the root\n");

  struct Case {
    std::string runtime;
    std::string expected;
  };
  // A bare name is searched along PATH; a name with a slash is taken relative to the server root,
  // the child's working folder.
  const Case cases[] = {{"zarn-test-node", "along the list\n"}, {"bin/node", "inside the root\n"}};
  // The shell's own PATH does not know the tools folder; only the list's does.
  const EnvList list = {{"PATH", "/nowhere:" + tools}};
  for (const Case& c : cases) {
    // Both cases share one log, so the second comparison also relies on the launch emptying it.
    auto sidecar = spawn_node(c.runtime, root, "server.ts", list, tmp / "server.log");
    ASSERT_TRUE(sidecar.has_value()) << c.runtime << ": " << sidecar.error();
    EXPECT_EQ(run_to_end(std::move(*sidecar), tmp / "server.log"), c.expected) << c.runtime;
  }
}

TEST(SpawnNode, StartFailureNamesTheScriptAndLeavesTheLogEmpty) {
  TempDir tmp;
  const std::string good = fake_runtime(tmp.path(), "exit 0");
  const std::string plain = tmp / "not-executable";
  write_file(plain, "#!/bin/sh\n");

  struct Case {
    const char* what;
    std::string runtime;
    std::string root;
    std::string script;
    std::string error;
  };
  // The error names the script, not the runtime. A missing working folder and a missing runtime
  // both give error 2, while a file without execute permission gives 13.
  const Case cases[] = {
      {"missing runtime", tmp / "missing-node", tmp.path(), "server.ts",
       "spawn server.ts: No such file or directory (os error 2)"},
      {"missing server root", good, tmp / "no-root", "server.ts",
       "spawn server.ts: No such file or directory (os error 2)"},
      {"runtime not executable", plain, tmp.path(), "scripts/mcp-server.ts",
       "spawn scripts/mcp-server.ts: Permission denied (os error 13)"},
      {"bare name not on the list's PATH", "zarn-no-such-node", tmp.path(), "server.ts",
       "spawn server.ts: No such file or directory (os error 2)"},
  };
  const std::string log = tmp / "server.log";
  for (const Case& c : cases) {
    // Refilled for each case, so an empty log afterwards is the work of the failed launch.
    write_file(log, "previous run\n");
    auto sidecar = spawn_node(c.runtime, c.root, c.script, {{"PATH", tmp / "empty"}}, log);
    ASSERT_FALSE(sidecar.has_value()) << c.what;
    EXPECT_EQ(sidecar.error(), c.error) << c.what;
    EXPECT_EQ(read_file(log), "") << c.what;
  }
}

TEST(SpawnNode, LogThatCannotBeOpenedIsNamedAsText) {
  TempDir tmp;
  const std::string runtime = fake_runtime(tmp.path(), "exit 0");
  // The byte 0xFF is never valid in UTF-8, so the message must carry the replacement character
  // U+FFFD, bytes EF BF BD, in its place.
  const std::string log = tmp.path() + "/no-\xff-folder/server.log";
  auto sidecar = spawn_node(runtime, tmp.path(), "server.ts", {}, log);
  ASSERT_FALSE(sidecar.has_value());
  EXPECT_EQ(sidecar.error(), "log " + tmp.path() +
                                 "/no-\xEF\xBF\xBD-folder/server.log: No such file or directory "
                                 "(os error 2)");
}

TEST(SpawnNode, SidecarDiesWithTheProcessThatSpawnedIt) {
  TempDir tmp;
  const std::string runtime = fake_runtime(tmp.path(), "exec sleep 30");
  // The sidecar is reparented to this process once its spawner dies, so it can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);

  // The spawner has to be a process of its own, because the test kills it and must live on to look
  // at the sidecar.
  const pid_t spawner = ::fork();
  ASSERT_GE(spawner, 0);
  if (spawner == 0) {
    auto sidecar = spawn_node(runtime, tmp.path(), "server.ts", {}, tmp / "server.log");
    // A failed launch is sent as -1, which the parent's check for a positive id catches.
    const pid_t pid = sidecar ? sidecar->pid() : -1;
    (void)!::write(pipe_ends[1], &pid, sizeof pid);
    // The spawner must not end or drop the handle by itself; only the SIGKILL below may end it.
    for (;;) ::pause();
  }
  ::close(pipe_ends[1]);
  pid_t sidecar = -1;
  // Blocks until the id arrives. The parent has closed its own write end, so a spawner that dies
  // early gives an end of file instead of a hang.
  ASSERT_EQ(::read(pipe_ends[0], &sidecar, sizeof sidecar), static_cast<ssize_t>(sizeof sidecar));
  ::close(pipe_ends[0]);
  ::kill(spawner, SIGKILL);
  ::waitpid(spawner, nullptr, 0);
  ASSERT_GT(sidecar, 0);

  int status = 0;
  pid_t reaped = 0;
  // Bounded so a launch without the parent-death signal fails instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid gives 0 while the sidecar runs. The limit of 10 seconds is well below the 30 of the
  // sleep, so a natural end cannot pass for a kill.
  while ((reaped = ::waitpid(sidecar, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    ::usleep(10'000);
  }
  // The deadline passed: clean up, but leave reaped at 0 so that the assertion below fails.
  if (reaped == 0) {
    ::kill(sidecar, SIGKILL);
    ::waitpid(sidecar, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, sidecar) << "the sidecar outlived its spawner";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
