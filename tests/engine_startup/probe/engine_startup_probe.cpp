// Runs the engine start-up over the recording engine, scripted by the environment, and notes
// what came back in the engine's journal (FAKE_ENGINE_JOURNAL).
#include <cstdlib>
#include <string>
#include <thread>

#include "browser/engine_startup.hpp"
#include "fake_engine/fake_engine.hpp"

namespace {

void script_from(const char* name, int& field) {
  if (const char* value = std::getenv(name)) field = std::atoi(value);
}

}  // namespace

int main() {
  fake_engine::Script& script = fake_engine::script();
  script_from("PROBE_BROWSER_EXECUTE", script.browser_execute_result);
  script_from("PROBE_SUBPROCESS_EXECUTE", script.subprocess_execute_result);
  script_from("PROBE_INITIALIZE", script.initialize_result);
  script.task_runner = std::getenv("PROBE_NO_TASK_RUNNER") == nullptr;

  window_shell::StartupInput input;
  input.identifier = "com.example.probe";
  input.switch_attributes = {
      {{"--autoplay-policy", "no-user-gesture-required"}, {"--enable-wayland-ime", std::nullopt}},
      {{"--probe-second", "2"}}};
  window_shell::Runtime runtime = browser::init(input);

  fake_engine::note("returned");
  fake_engine::note(std::string("main_thread ") +
                    (runtime.main_thread == std::this_thread::get_id() ? "1" : "0"));
  fake_engine::note("live_command_lines " + std::to_string(fake_engine::live_command_lines()));
  fake_engine::note(std::string("app_one_ref ") +
                    (fake_engine::kept_app_has_one_ref() ? "1" : "0"));
  // Until the application runs, what the engine raises waits in the queue.
  runtime.context->raise(window_shell::RunEvent{});
  auto queued = runtime.receiver.try_recv();
  fake_engine::note(std::string("queued_ready ") +
                    (queued && queued->kind == window_shell::EventKind::Ready ? "1" : "0"));
  runtime.task_runner->base.release(&runtime.task_runner->base);
  cef_shutdown();
  return 0;
}
