#include "main/exit_handler.hpp"

#include <cerrno>
#include <csignal>

#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "supervisor/sidecar.hpp"

namespace desktop {
namespace {

void on_stop_signal(int) {
  common::request_stop();
}

}  // namespace

void stop_servers(const window_shell::AppHandle& app) {
  auto* sidecars = app.try_state<supervisor::Sidecars>();
  if (!sidecars) return;
  auto locked = sidecars->lock();
  if (!locked) return;
  // One at a time: the editor server is gone before the MCP server is signalled.
  for (supervisor::Sidecar& sidecar : locked->handles()) {
    (void)sidecar.kill();
    (void)sidecar.wait();
  }
}

void RunEventHandler::operator()(window_shell::AppHandle& app, window_shell::RunEvent& event) {
  switch (event.kind) {
    case window_shell::EventKind::Exit:
      stop_servers(app);
      break;
    case window_shell::EventKind::EventsCleared:
      if (!exit_asked && common::stop_requested()) {
        exit_asked = true;
        app.exit();
      }
      break;
    default:
      break;
  }
}

std::expected<void, std::string> install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call on the main thread returns with EINTR and its loop
  // sees the stop at once.
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signal, &action, nullptr) != 0)
      return std::unexpected(common::os_error_text(errno));
  }
  return {};
}

}  // namespace desktop
