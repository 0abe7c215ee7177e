// The engine over a stand-in browser: start-up, its failures, the profile lock, tasks and
// shutdown, without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_chromium/chromium_support.hpp"
#include "engine_chromium/test_app.hpp"
#include "support/support.hpp"

namespace {

using namespace engine_test;
using test_support::EnvGuard;
using test_support::TempDir;

const char* const kProbe = ENGINE_PROBE;
const char* const kFake = FAKE_CHROMIUM;

// A task that counts its references and runs but frees nothing, since it lives on the test's
// stack. The engine sees only the address of cef, and of() casts that address back, so cef has to
// stay the first member.
struct CountedTask {
  cef_task_t cef{};
  std::atomic<int> refs{1};
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  CountedTask() {
    cef.base.size = sizeof cef;
    cef.base.add_ref = [](cef_base_ref_counted_t* base) { ++of(base)->refs; };
    cef.base.release = [](cef_base_ref_counted_t* base) { return --of(base)->refs == 0 ? 1 : 0; };
    cef.execute = [](cef_task_t* task) {
      ++of(task)->runs;
      of(task)->ran_on = std::this_thread::get_id();
    };
  }
  static CountedTask* of(void* cef) { return reinterpret_cast<CountedTask*>(cef); }
  // Adds the reference that goes to post_task along with the pointer. The test keeps its own, so
  // refs reads 1 again once the engine has let go, whether the task was run, dropped or refused.
  cef_task_t* give() {
    ++refs;
    return &cef;
  }
};

TEST(EngineOverFakeBrowser, ContextTasksAndShutdownRunOnTheMainThread) {
  TempDir dir;
  EnvGuard env;
  env.set("MERVANE_CHROMIUM", kFake);
  TestApp app;
  TestSettings settings(dir / "cef", dir / "cef/cef.log");
  char program[] = "mervane-desktop";
  char plain[] = "page-argument";
  char* argv[] = {program, plain, nullptr};
  const cef_main_args_t args{2, argv};

  EXPECT_EQ(cef_task_runner_get_for_current_thread(), nullptr);
  ASSERT_EQ(cef_initialize(&args, &settings.settings, app.give(), nullptr), 1);
  // One callback, for this process itself. A null type marks the browser process, while an empty
  // one would mean a helper.
  ASSERT_EQ(app.types.size(), 1u);
  EXPECT_EQ(app.types[0], std::nullopt);
  // Ready is told from the message loop, never from inside cef_initialize.
  EXPECT_EQ(app.contexts, 0);
  cef_do_message_loop_work();
  EXPECT_EQ(app.contexts, 1);
  EXPECT_EQ(app.handler_refs, 0);

  // The runner comes with a reference that the test holds until the release near the end, which is
  // why it can still be called after shutdown.
  cef_task_runner_t* runner = cef_task_runner_get_for_current_thread();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->belongs_to_current_thread(runner), 1);
  CountedTask task;
  // The new thread has no runner of its own, yet it may post through the one obtained on the main
  // thread.
  std::thread poster([&] {
    EXPECT_EQ(cef_task_runner_get_for_current_thread(), nullptr);
    EXPECT_EQ(runner->belongs_to_current_thread(runner), 0);
    EXPECT_EQ(runner->post_task(runner, task.give()), 1);
  });
  poster.join();
  // The bound turns a lost task into a failed check instead of a hang.
  for (int turn = 0; turn < 1000 && task.runs == 0; ++turn) cef_do_message_loop_work();
  EXPECT_EQ(task.runs, 1);
  EXPECT_EQ(task.ran_on, std::this_thread::get_id());
  EXPECT_EQ(task.refs, 1);

  // Posted but never run: released at shutdown, and later posts are refused.
  EXPECT_EQ(runner->post_task(runner, task.give()), 1);
  cef_shutdown();
  cef_shutdown();
  // give() raised refs to 2 and shutdown brought it back to 1. The run count still stands at 1
  // from the first post, so the second task was dropped without running.
  EXPECT_EQ(task.refs, 1);
  EXPECT_EQ(task.runs, 1);
  // A refused post still uses up the reference it was given: refs goes from 1 to 2 and back to 1.
  EXPECT_EQ(runner->post_task(runner, task.give()), 0);
  EXPECT_EQ(task.refs, 1);
  // A result of 1 means this was the last reference, so the engine keeps none of its own after
  // shutdown.
  EXPECT_EQ(runner->base.release(&runner->base), 1);
  EXPECT_EQ(app.app_refs, 1);
  EXPECT_TRUE(wait_until_none(dir / "cef"));

  char error[64];
  mv_window_params_t params{};
  params.url = "data:text/html,x";
  EXPECT_EQ(mv_window_create(&params, error, sizeof error), 0);
  EXPECT_STREQ(error, "the browser engine is not running");
}

TEST(EngineOverFakeBrowser, SecondInstanceOnTheSameProfileIsRefused) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"MERVANE_CHROMIUM", kFake}};
  Child first({kProbe, dir / "cef", "--hold"}, env, dir / "first.err");
  // The probe prints this only after cef_initialize has succeeded, so the first instance already
  // has the profile when the second one starts.
  ASSERT_TRUE(first.wait_for("holding"));

  Child second({kProbe, dir / "cef", "--hold"}, env, dir / "second.err");
  // The probe exits with 3 when cef_initialize fails.
  EXPECT_EQ(second.wait(), 3);
  EXPECT_NE(second.error_output().find("in use by another running instance"), std::string::npos)
      << second.error_output();

  first.write("quit\n");
  EXPECT_TRUE(first.wait_for("shutdown refs 0 0"));
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(wait_until_none(dir / "cef"));

  // Released with the first instance's shutdown.
  Child third({kProbe, dir / "cef", "--hold"}, env, dir / "third.err");
  EXPECT_TRUE(third.wait_for("holding"));
  // End of input counts as "quit" for the probe, so this stops it just as the written command
  // stopped the first.
  third.close_input();
  EXPECT_EQ(third.wait(), 0);
}

// A window the user closes while the engine still sets it up is a window all the same: it
// is built, then reported gone, once. Were the build to fail while its end was still
// reported, the shell would be told about a window it had already forgotten.
TEST(EngineOverFakeBrowser, AWindowClosedDuringItsSetUpIsBuiltThenReportedGone) {
  TempDir dir;
  // In this mode the browser announces a page once the engine connects to the profile's singleton
  // socket. It answers the first command sent to that page with the page's detachment, its
  // destruction and an error.
  Child probe({kProbe, dir / "cef", "--url=http://127.0.0.1:9/"},
              {{"MERVANE_CHROMIUM", kFake}, {"FAKE_CHROMIUM_MODE", "close-in-setup"}},
              dir / "probe.err");
  EXPECT_EQ(probe.line(), "initialized") << probe.error_output();
  EXPECT_EQ(probe.line(), "context");
  EXPECT_EQ(probe.line(), "window 1") << probe.error_output();
  // The probe leaves its loop on this event, so no "quit" is needed, and a second "destroyed"
  // would show up in place of the shutdown line.
  EXPECT_EQ(probe.line(), "destroyed");
  EXPECT_EQ(probe.line(), "shutdown refs 0 0");
  EXPECT_EQ(probe.wait(), 0);
  EXPECT_TRUE(wait_until_none(dir / "cef"));
}

struct StartFailure {
  // Becomes the end of the test's name, so it must be unique within the suite and hold only
  // letters, digits or underscores.
  const char* name;
  std::map<std::string, std::string> env;
  // Each text has to appear both on stderr and in the log.
  std::vector<std::string> said;
};

class EngineStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(EngineStartFailure, SaysWhatItLookedForOnStderrAndInTheLog) {
  const StartFailure& c = GetParam();
  TempDir dir;
  Child probe({kProbe, dir / "cef", "--hold"}, c.env, dir / "probe.err");
  EXPECT_EQ(probe.wait(), 3);
  const std::string stderr_text = probe.error_output();
  // The probe puts its log inside the profile folder it is given.
  const std::string log = test_support::read_file(dir / "cef/cef.log");
  for (const auto& text : c.said) {
    EXPECT_NE(stderr_text.find(text), std::string::npos) << text << " in " << stderr_text;
    EXPECT_NE(log.find(text), std::string::npos) << text << " in " << log;
  }
  EXPECT_TRUE(wait_until_none(dir / "cef"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStartFailure,
    ::testing::Values(StartFailure{"SettingNamesNoFile",
                                   {{"MERVANE_CHROMIUM", "/nonexistent/chromium"}},
                                   {"MERVANE_CHROMIUM", "/nonexistent/chromium"}},
                      StartFailure{"NothingOnPath",
                                   {{"MERVANE_CHROMIUM", ""}, {"PATH", "/nonexistent"}},
                                   {"no \"chromium\" executable on PATH", "MERVANE_CHROMIUM"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine does not wait for the browser at start-up: a browser that fails after it was
// started fails the first window instead, with its reason, and leaves nothing running.
struct LateFailure {
  const char* name;
  const char* mode;
  // All of these must be in the probe's "window-failed" line, but only the first is looked for in
  // the log, so the order matters.
  std::vector<std::string> said;
};

class EngineLateFailure : public ::testing::TestWithParam<LateFailure> {};

TEST_P(EngineLateFailure, FailsTheFirstWindowWithTheReason) {
  const LateFailure& c = GetParam();
  TempDir dir;
  Child probe({kProbe, dir / "cef", "--url=http://127.0.0.1:9/"},
              {{"MERVANE_CHROMIUM", kFake}, {"FAKE_CHROMIUM_MODE", c.mode}}, dir / "probe.err");
  EXPECT_EQ(probe.line(), "initialized") << probe.error_output();
  EXPECT_EQ(probe.line(), "context");
  // A silent browser gives the engine nothing to react to, so the failure comes only when the
  // engine stops waiting, and this limit must outlast that. A missing line becomes an empty string
  // and fails the next check.
  const std::string failed = probe.line(40s).value_or("");
  EXPECT_TRUE(failed.starts_with("window-failed ")) << failed << probe.error_output();
  for (const auto& text : c.said) EXPECT_NE(failed.find(text), std::string::npos) << failed;
  EXPECT_EQ(probe.line(), "shutdown refs 0 0");
  // The exit status is 0, not 3, because the start itself succeeded and only the window failed.
  EXPECT_EQ(probe.wait(), 0);
  const std::string log = test_support::read_file(dir / "cef/cef.log");
  EXPECT_NE(log.find(c.said.front()), std::string::npos) << log;
  EXPECT_TRUE(wait_until_none(dir / "cef"));
}

// The first browser ends before reading any command, the second right after answering
// Target.setAutoAttach, and the third keeps reading without a reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLateFailure,
    ::testing::Values(
        LateFailure{"EndsAtOnce", "exit", {"exit status 1", "Missing X server or $DISPLAY"}},
        LateFailure{"EndsAfterItsFirstAnswers",
                    "exit-after-answer",
                    {"exit status 1", "Fake crash after the first answers"}},
        LateFailure{"NeverAnswers", "silent", {"did not answer on its DevTools pipe"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineOverFakeBrowser, ABrowserThatIgnoresCloseIsKilledAtShutdown) {
  TempDir dir;
  Child probe({kProbe, dir / "cef", "--hold"},
              {{"MERVANE_CHROMIUM", kFake}, {"FAKE_CHROMIUM_MODE", "stubborn"}}, dir / "probe.err");
  ASSERT_TRUE(probe.wait_for("holding"));
  // Shows that the browser is running before "quit"; otherwise the empty list at the end would
  // prove nothing.
  ASSERT_EQ(processes_with(dir / "cef").size(), 2u);  // the probe and its browser
  probe.write("quit\n");
  EXPECT_TRUE(probe.wait_for("shutdown refs 0 0"));
  EXPECT_EQ(probe.wait(), 0);
  // Checked at once, without waiting: the browser must be gone by the time the probe has exited.
  EXPECT_TRUE(processes_with(dir / "cef").empty());
}

}  // namespace
