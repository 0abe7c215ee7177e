// The engine start-up: hands an engine subprocess to the engine, or starts the engine in the
// browser process and gives the window shell its runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell/window_shell.hpp"

namespace browser {

// The home folder of the user's account entry, when it names one.
std::optional<std::string> account_home();

// The engine profile folder: the per-user cache folder ($XDG_CACHE_HOME when absolute, else
// .cache in $HOME or `home`), else $TMPDIR or /tmp, joined with the identifier and "cef".
std::string profile_folder(std::string_view identifier, const std::optional<std::string>& home);

// Once per process, on the main thread. Ends an engine subprocess with status 0; in the
// browser process returns the running engine's runtime. Every failure ends the process with
// a failure report (status 101).
window_shell::Runtime init(const window_shell::StartupInput& input);

}  // namespace browser
