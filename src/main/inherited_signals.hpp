// The signal state a launcher hands down through exec, put back to what the shell relies on.
#pragma once

namespace desktop {

// SIGCHLD back to its default action and the stop signals (SIGINT, SIGTERM, SIGHUP)
// unblocked. Called first thing in main, before any process is started.
void reset_inherited_signals() noexcept;

}  // namespace desktop
