// The program's entry, in the browser process and again in every engine subprocess: engine
// folder, builder with the engine switches, shared servers list and setup step, the
// application context on its own thread, then the build (which starts the engine) and the
// main loop until the exit event.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "browser/engine_startup.hpp"
#include "browser/failure.hpp"
#include "common/text.hpp"
#include "config/context.hpp"
#include "main/engine_folder.hpp"
#include "main/exit_handler.hpp"
#include "main/inherited_signals.hpp"
#include "main/setup.hpp"
#include "platform/window_shell/window_shell.hpp"
#include "supervisor/sidecar.hpp"

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36 ZarnDesktop/0.1";
static_assert(std::char_traits<char>::length(kUserAgent) == 117);

constexpr size_t kContextStack = 8388608;  // 8 MiB

struct ContextJob {
  std::optional<std::expected<window_shell::Context, std::string>> result;
};

void* create_context(void* raw) {
  // Linux keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), "generated-ctx");
  auto* job = static_cast<ContextJob*>(raw);
  job->result = config::inner();
  if (!*job->result) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n",
                 job->result->error().c_str());
    std::fflush(stderr);
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack; the main thread waits
// for it at once.
window_shell::Context build_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, create_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    browser::fail("unable to create thread with 8MiB stack: " + common::os_error_text(rc));
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(**job.result);
}

}  // namespace

int main() {
  // First of all: nothing may be started under the signal state a launcher left behind.
  desktop::reset_inherited_signals();
  find_engine_folder();

  window_shell::Builder builder(browser::init);
  builder.engine_switches({
      {"--autoplay-policy", "no-user-gesture-required"},
      {"--enable-wayland-ime", std::nullopt},
      {"--user-agent", kUserAgent},
  });
  builder.manage(std::make_shared<supervisor::Sidecars>());
  builder.setup(desktop::setup);

  window_shell::Context context = build_context();

  // Before the build, so a signal from then on ends the shell through its exit sequence,
  // which reaps the servers.
  if (auto installed = desktop::install_stop_signals(); !installed) {
    browser::fail("unable to install the stop signal handlers: " + installed.error());
  }

  auto app = builder.build(std::move(context));
  if (!app) browser::fail("failed to build the application: " + app.error().text);
  app->run(desktop::RunEventHandler{});
  return 0;
}
