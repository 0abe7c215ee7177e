// Which display platform a running Chromium browser uses, learned from the browser itself
// rather than from the switches it was given: with no `--ozone-platform` switch (software
// mode) Chromium chooses by itself, and the choice is what the window code must follow.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace engine {

enum class DisplayPlatform { unknown, x11, wayland, headless };

// The platform that the browser `browser_pid` resolved, read from the `--ozone-platform=`
// switch that Chromium puts on the command lines of its own subprocesses (GPU process,
// renderers), found among the browser's descendants in /proc. Does not wait: unknown while
// no subprocess has started yet (about 0.2 s after the browser's start), when the process is
// gone, or for a platform other than the three named.
DisplayPlatform display_platform_of(pid_t browser_pid);

// "x11", "wayland", "headless" or "unknown", for the engine log.
std::string_view display_platform_name(DisplayPlatform platform);

}  // namespace engine
