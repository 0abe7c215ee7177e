#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/window_shell/app_state.hpp"

namespace window_shell {
namespace {

RunEvent event_of(EventKind kind) {
  RunEvent event;
  event.kind = kind;
  return event;
}

RunEvent exit_request() {
  RunEvent event = event_of(EventKind::ExitRequested);
  event.exit_request = std::make_shared<ExitRequest>();
  return event;
}

// Reported only from the main loop, never from inside engine work: the engine's frames are
// on the stack there and must not see the engine shut down under them.
[[noreturn]] void report_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  cef_shutdown();
  std::exit(101);
}

// The shell's own handling first, then the run handler; one event at a time.
void deliver(AppState& state, RunEvent event) {
  if (state.fatal) return;
  state.delivering = true;
  bool to_handler = true;
  if (event.kind == EventKind::Ready && state.setup) {
    SetupFn step = std::move(state.setup);
    state.setup = nullptr;
    auto done = step(*state.app);
    if (!done) {
      state.fatal =
          "Failed to setup app: error encountered during setup hook: " + done.error().text;
      to_handler = false;
    }
  }
  if (to_handler && state.handler) {
    AppHandle handle = state.app->handle();
    state.handler(handle, event);
  }
  if (event.kind == EventKind::WindowEvent && event.destroyed && state.windows.empty()) {
    state.runtime->sender.send(exit_request());
  }
  if (event.kind == EventKind::ExitRequested &&
      !(event.exit_request && event.exit_request->prevented)) {
    state.runtime->sender.send(event_of(EventKind::Exit));
  }
  state.delivering = false;
}

void queue_events(Runtime& runtime) {
  runtime.context->callback = [sender = runtime.sender](RunEvent event) {
    sender.send(std::move(event));
  };
}

}  // namespace

App::~App() {
  if (!state_ || !state_->runtime || !state_->runtime->task_runner) return;
  cef_task_runner_t* runner = std::exchange(state_->runtime->task_runner, nullptr);
  runner->base.release(&runner->base);
}

void App::run(RunHandler handler) {
  if (!state_->runtime) return;
  AppState& state = *state_;
  Runtime& runtime = *state.runtime;
  state.app = this;
  state.handler = std::move(handler);

  // Engine work raises events on the main thread; they are handled inside that unit of
  // work unless one is being handled already, and the exit event always waits its turn.
  runtime.context->callback = [&state](RunEvent event) {
    const bool now = event.kind != EventKind::Exit && !state.delivering && !state.fatal &&
                     std::this_thread::get_id() == state.runtime->main_thread;
    if (now) {
      deliver(state, std::move(event));
    } else {
      state.runtime->sender.send(std::move(event));
    }
  };

  RunEvent exit_event;
  for (;;) {
    if (state.fatal) report_fatal(*state.fatal);
    if (auto event = runtime.receiver.try_recv()) {
      if (event->kind == EventKind::Exit) {
        exit_event = std::move(*event);
        break;
      }
      deliver(state, std::move(*event));
      continue;
    }
    cef_do_message_loop_work();
    if (!state.fatal) deliver(state, event_of(EventKind::EventsCleared));
  }

  // The engine goes first, so the handler's clean-up runs with no page left to talk to.
  cef_shutdown();
  deliver(state, std::move(exit_event));

  // A browser that ended on its own took the window with it: the same clean-up as a
  // closed window, but the run failed.
  char failure[1024] = {};
  if (mv_engine_failure(failure, sizeof failure)) {
    std::fprintf(stderr, "the browser engine failed: %s\n", failure);
    std::fflush(stderr);
    std::exit(101);
  }

  queue_events(runtime);
  state.handler = nullptr;
  state.setup = nullptr;
  state.windows.clear();
  state.window_links.clear();
  state.app = nullptr;
  if (runtime.task_runner) {
    cef_task_runner_t* runner = std::exchange(runtime.task_runner, nullptr);
    runner->base.release(&runner->base);
  }
}

void AppHandle::exit() const {
  if (state_->runtime) state_->runtime->sender.send(exit_request());
}

}  // namespace window_shell
