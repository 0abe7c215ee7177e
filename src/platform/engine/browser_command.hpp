// The command lines that start the warm browser and hand it a window.
#pragma once

#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace engine {

struct BrowserLaunch {
  std::string executable;
  std::vector<std::string> switches;  // the browser command line's switches, in order
  std::string profile_dir;
  std::string log_file;  // empty: Chromium's own default
  cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
  bool as_root = false;
};

// The warm browser: the executable, the given switches in their order (each with the
// meaning the program relies on, see below), then ours, which win over a given switch of
// the same name since Chromium takes the last one.
std::vector<std::string> browser_arguments(const BrowserLaunch& launch);

// The given switches as Chromium 156 reads them: the ones that would make Chromium act as
// another program (--help, -h, --version) dropped; the features that the engine and
// --disable-vulkan / --disable-gpu-vulkan turn off merged into the last --disable-features
// (Chromium reads only the last one), appended when there is none.
std::vector<std::string> effective_switches(const BrowserLaunch& launch);

// Whether the program wants pages to capture cameras and microphones (--enable-media-stream,
// which Chromium itself does not know); the window code grants it per origin.
bool media_streams_wanted(const BrowserLaunch& launch);

// Environment entries ("NAME=value") the browser needs on top of the shell's: Chromium
// puts its crash folder under its default configuration folder whatever --user-data-dir
// says, and CHROME_CONFIG_HOME moves that folder into the engine profile.
std::vector<std::string> browser_environment(const BrowserLaunch& launch);

// The address that --remote-debugging-address asks for, when it is one Chromium cannot
// bind (Chromium binds its debugging port to 127.0.0.1 only); empty otherwise.
std::string unbindable_debugging_address(const BrowserLaunch& launch);

// A second start on the same profile that hands `url` to the running browser as an app
// window and exits.
std::vector<std::string> window_arguments(const BrowserLaunch& launch, const std::string& url);

}  // namespace engine
