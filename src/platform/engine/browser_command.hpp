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

// The warm browser: the executable, the given switches, then ours (which win over a given
// switch of the same name, since Chromium takes the last one).
std::vector<std::string> browser_arguments(const BrowserLaunch& launch);

// A second start on the same profile that hands `url` to the running browser as an app
// window and exits.
std::vector<std::string> window_arguments(const BrowserLaunch& launch, const std::string& url);

}  // namespace engine
