// The main loop over the recording engine: event order, the setup step, the exit sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_engine/fake_engine.hpp"
#include "platform/window_shell/window_shell.hpp"

namespace ws = window_shell;

namespace {

// The least engine application object a start-up hands the engine: it carries the shell's
// browser-process handler, through which Ready arrives.
struct TestApp {
  // Must stay the first member. The engine passes back pointers to this struct or to the base at
  // its start, and the callbacks cast them straight to TestApp.
  cef_app_t cef;
  std::atomic<int> refs;
  std::shared_ptr<ws::RuntimeContext> context;
};

TestApp* app_of(cef_base_ref_counted_t* base) {
  return reinterpret_cast<TestApp*>(base);
}
void app_add_ref(cef_base_ref_counted_t* base) {
  ++app_of(base)->refs;
}
// Returns 1 only for the release that brings the count to zero, which also deletes the object; the
// pointer must not be used after that.
int app_release(cef_base_ref_counted_t* base) {
  if (--app_of(base)->refs != 0) return 0;
  delete app_of(base);
  return 1;
}
int app_has_one_ref(cef_base_ref_counted_t* base) {
  return app_of(base)->refs == 1;
}
// Each call makes a new handler, whose reference goes to the caller. They all share the one
// context, so Ready reaches the same queue through whichever handler the engine uses.
cef_browser_process_handler_t* app_handler(cef_app_t* self) {
  return ws::make_browser_process_handler(reinterpret_cast<TestApp*>(self)->context, {});
}

// When readiness arrives: in the first unit of engine work, once the loop is running, or already
// inside the start-up function, before the app exists.
enum class ReadyAt { EngineWork, Build };

// Makes the start-up function that the builder calls from build(). It sets up the queue and
// context, initializes the fake engine with a TestApp, and returns the runtime that ties them
// together.
ws::InitFn start_engine(ReadyAt ready) {
  return [ready](const ws::StartupInput&) {
    auto [sender, receiver] = ws::make_event_queue();
    auto context = std::make_shared<ws::RuntimeContext>(sender);
    // The braces zero every callback that is not assigned below, so the engine sees null for those
    // and not stray pointers.
    auto* app = new TestApp{};
    app->cef.base.size = sizeof(cef_app_t);
    app->cef.base.add_ref = app_add_ref;
    app->cef.base.release = app_release;
    app->cef.base.has_one_ref = app_has_one_ref;
    app->cef.get_browser_process_handler = app_handler;
    // This single reference passes to the engine with cef_initialize, which is why the function
    // never releases the object itself.
    app->refs = 1;
    app->context = context;
    fake_engine::script().ready_at_first_work = ready == ReadyAt::EngineWork;
    char program[] = "shell";
    char* argv[] = {program, nullptr};
    cef_main_args_t args{1, argv};
    cef_settings_t settings{};
    settings.size = sizeof settings;
    cef_initialize(&args, &settings, &app->cef, nullptr);
    // Raised straight into the queue, where it waits: the loop is not running yet, so nothing can
    // deliver it.
    if (ready == ReadyAt::Build) {
      ws::RunEvent event;
      event.kind = ws::EventKind::Ready;
      context->raise(std::move(event));
    }
    return ws::Runtime{sender, receiver, std::this_thread::get_id(), context,
                       cef_task_runner_get_for_current_thread()};
  };
}

// Gives an event the text used in the expected lists, such as "WindowEvent main load 404". A
// window event that is not a destruction must carry a load status, since it is dereferenced here.
std::string describe(const ws::RunEvent& event) {
  switch (event.kind) {
    case ws::EventKind::Ready:
      return "Ready";
    case ws::EventKind::EventsCleared:
      return "EventsCleared";
    case ws::EventKind::ExitRequested:
      return "ExitRequested";
    case ws::EventKind::Exit:
      return "Exit";
    case ws::EventKind::WindowEvent:
      return "WindowEvent " + event.label +
             (event.destroyed ? " destroyed" : " load " + std::to_string(*event.load_status));
  }
  return "?";
}

// The engine calls and the handler's events in one order, minus the idle chatter.
std::vector<std::string> story() {
  std::vector<std::string> out;
  for (const auto& entry : fake_engine::calls()) {
    if (entry == "task_runner" || entry == "initialize" || entry.starts_with("setting ")) {
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

ws::Context test_context() {
  ws::Context context;
  context.config.identifier = "com.example.test";
  return context;
}

// A setup step that opens one window. Dropping the returned window object does not close it: the
// tests destroy it later, as number 1, and still get its event.
std::expected<void, ws::Error> open_main(ws::App& app) {
  auto built = ws::WindowBuilder(app.handle(), "main", boost::urls::url("http://127.0.0.1:3000/"))
                   .title("Test")
                   .build();
  if (!built) return std::unexpected(built.error());
  return {};
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override { fake_engine::reset(); }
  void TearDown() override { fake_engine::reset(); }

  // Wraps the setup step so that "setup" is noted before the step runs. What the step itself
  // causes, such as "window_create main", therefore follows it in the story.
  ws::App build(ReadyAt ready, ws::SetupFn setup) {
    ws::Builder builder(start_engine(ready));
    builder.setup([setup](ws::App& app) {
      fake_engine::note("setup");
      return setup(app);
    });
    auto app = builder.build(test_context());
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }

  // EventsCleared is left out so that the expected lists hold only the events a test is about.
  static void record(ws::AppHandle&, ws::RunEvent& event) {
    if (event.kind != ws::EventKind::EventsCleared) fake_engine::note("handler " + describe(event));
  }
};

TEST_F(MainLoop, ReadyInEngineWorkRunsSetupInsideThatUnitBeforeHandler) {
  int units = 0;
  // The window is opened by setup, which runs in the first unit, so the second is the earliest
  // that can destroy it. Losing the only window is what leads to ExitRequested; Exit comes after
  // the engine has shut down.
  fake_engine::script().on_work = [&units] {
    if (++units == 2) fake_engine::destroy(1);
  };
  ws::App app = build(ReadyAt::EngineWork, open_main);
  app.run(record);

  const std::vector<std::string> expected = {
      "work",  // the unit in which the engine reports readiness
      "setup",
      "window_create main",
      "handler Ready",
      "work",
      "handler WindowEvent main destroyed",
      "handler ExitRequested",
      "shutdown",
      "handler Exit",
  };
  EXPECT_EQ(story(), expected);
  // The app is still in scope here, so the task runner must be given up by the end of run() and
  // not only when the app is destroyed.
  EXPECT_EQ(fake_engine::live_task_runners(), 0);
}

// exit() is called inside setup, yet "handler Ready" still comes before "handler ExitRequested",
// because the request queues behind the event being handled. No "work" entry appears: the loop
// ends before it gives the engine a single unit.
TEST_F(MainLoop, ReadyDuringBuildWaitsForTheLoopAndExitGoesThroughTheQueue) {
  ws::App app = build(ReadyAt::Build, [](ws::App& app) -> std::expected<void, ws::Error> {
    app.handle().exit();
    return {};
  });
  EXPECT_EQ(story(), std::vector<std::string>{}) << "nothing is delivered while building";
  app.run(record);

  const std::vector<std::string> expected = {"setup", "handler Ready", "handler ExitRequested",
                                             "shutdown", "handler Exit"};
  EXPECT_EQ(story(), expected);
}

// Each event is noted at the start and end of its handler, so nested delivery would show as a
// "handler" line between another event's two lines. The 404 load is raised inside Ready but must
// appear after "end Ready".
TEST_F(MainLoop, EventsRaisedWhileDeliveringWaitTheirTurn) {
  int units = 0;
  fake_engine::script().on_work = [&units] {
    ++units;
    if (units == 2) fake_engine::load_end(1, 200);  // not delivering: handled at once
    if (units == 3) fake_engine::destroy(1);
  };
  ws::App app = build(ReadyAt::EngineWork, open_main);
  app.run([](ws::AppHandle& handle, ws::RunEvent& event) {
    record(handle, event);
    // The engine reports a load while the handler is still busy with Ready.
    if (event.kind == ws::EventKind::Ready) fake_engine::load_end(1, 404);
    if (event.kind != ws::EventKind::EventsCleared) fake_engine::note("end " + describe(event));
  });

  const std::vector<std::string> expected = {
      "work",
      "setup",
      "window_create main",
      "handler Ready",
      "end Ready",
      "handler WindowEvent main load 404",
      "end WindowEvent main load 404",
      "work",
      "handler WindowEvent main load 200",
      "end WindowEvent main load 200",
      "work",
      "handler WindowEvent main destroyed",
      "end WindowEvent main destroyed",
      "handler ExitRequested",
      "end ExitRequested",
      "shutdown",
      "handler Exit",
      "end Exit",
  };
  EXPECT_EQ(story(), expected);
}

TEST_F(MainLoop, PreventedExitKeepsTheLoopTurningUntilAskedAgain) {
  int units = 0;
  // The work callback is installed before the app exists, so it captures an empty optional that is
  // filled before run(). It is first read in the fourth unit.
  std::optional<ws::AppHandle> handle;
  fake_engine::script().on_work = [&] {
    ++units;
    if (units == 2) fake_engine::destroy(1);
    if (units == 4) handle->exit();
  };
  ws::App app = build(ReadyAt::EngineWork, open_main);
  handle = app.handle();
  int requests = 0;
  app.run([&requests](ws::AppHandle& h, ws::RunEvent& event) {
    record(h, event);
    // Only exit requests are counted, as the right side is skipped for other events. The first,
    // from the window's end in unit 2, is prevented; unit 3 passes quietly; the second, from
    // exit() in unit 4, goes through.
    if (event.kind == ws::EventKind::ExitRequested && ++requests == 1) {
      event.exit_request->prevent_exit();
    }
  });

  const std::vector<std::string> expected = {
      "work",
      "setup",
      "window_create main",
      "handler Ready",
      "work",
      "handler WindowEvent main destroyed",
      "handler ExitRequested",
      "work",  // no window is left, yet the loop goes on
      "work",
      "handler ExitRequested",
      "shutdown",
      "handler Exit",
  };
  EXPECT_EQ(story(), expected);
}

class SetupFailure : public MainLoop, public ::testing::WithParamInterface<ReadyAt> {};

// The script is set before the death-test block so that it is in force in the child process. The
// child's recorded calls cannot be read from here, so the engine's trace on stderr stands in for
// them.
TEST_P(SetupFailure, IsReportedEngineShutDownAndStatus101WithoutExitEvent) {
  fake_engine::script().window_error = "no display";
  fake_engine::script().trace_stderr = true;
  EXPECT_EXIT(
      {
        ws::App app = build(GetParam(), open_main);
        app.run([](ws::AppHandle&, ws::RunEvent& event) {
          // Neither Ready nor Exit may reach the handler after a failed setup.
          if (event.kind == ws::EventKind::Ready || event.kind == ws::EventKind::Exit) {
            // Aborting ends the child by a signal and not with status 101, so an event that should
            // not arrive fails the test.
            std::abort();
          }
        });
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: no display\n"
      "\\[fake engine\\] shutdown\n$");
}

// Both timings must fail alike, whether setup runs inside a unit of engine work or from the queue.
INSTANTIATE_TEST_SUITE_P(ReadyAt, SetupFailure,
                         ::testing::Values(ReadyAt::EngineWork, ReadyAt::Build),
                         [](const auto& info) {
                           return info.param == ReadyAt::EngineWork ? "EngineWork" : "Build";
                         });

}  // namespace
