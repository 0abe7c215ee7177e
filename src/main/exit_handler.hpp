// How the shell ends: the run-event handler that stops the servers at the exit event, and
// the signals that end the shell as if its window had closed.
#pragma once

#include <expected>
#include <string>

#include "platform/window_shell/window_shell.hpp"

namespace desktop {

// Kills (unless its exit is already recorded) and reaps each stored server in list order,
// errors ignored; does nothing when the list's lock is poisoned.
void stop_servers(const window_shell::AppHandle& app);

// The run-event handler: stops the servers at the exit event and, once a stop signal has
// arrived, asks the application to exit (once). Every other event is ignored.
struct RunEventHandler {
  bool exit_asked = false;
  void operator()(window_shell::AppHandle& app, window_shell::RunEvent& event);
};

// SIGINT, SIGTERM and SIGHUP request a stop; fails with the system's error text.
std::expected<void, std::string> install_stop_signals();

}  // namespace desktop
