#include "platform/engine/browser_command.hpp"

namespace engine {
namespace {

// Chromium's levels: 0 info, 1 warning, 2 error, 3 fatal. Verbose is kept at info: its
// --v output would flood the log.
const char* log_level(cef_log_severity_t severity) {
  switch (severity) {
    case LOGSEVERITY_WARNING:
      return "1";
    case LOGSEVERITY_ERROR:
      return "2";
    case LOGSEVERITY_FATAL:
      return "3";
    default:
      return "0";
  }
}

}  // namespace

std::vector<std::string> browser_arguments(const BrowserLaunch& launch) {
  std::vector<std::string> arguments{launch.executable};
  arguments.insert(arguments.end(), launch.switches.begin(), launch.switches.end());
  arguments.push_back("--no-startup-window");
  arguments.push_back("--user-data-dir=" + launch.profile_dir);
  if (launch.log_severity != LOGSEVERITY_DISABLE) {
    arguments.push_back("--enable-logging");
    if (!launch.log_file.empty()) arguments.push_back("--log-file=" + launch.log_file);
    arguments.push_back(std::string("--log-level=") + log_level(launch.log_severity));
  }
  arguments.push_back("--no-first-run");
  arguments.push_back("--no-default-browser-check");
  // Chromium's sandbox cannot run as root; anyone else keeps it.
  if (launch.as_root) arguments.push_back("--no-sandbox");
  arguments.push_back("--remote-debugging-pipe");
  // The editor runs on loopback; nothing should reach out on its own.
  arguments.push_back("--disable-background-networking");
  arguments.push_back("--disable-component-update");
  arguments.push_back("--disable-sync");
  return arguments;
}

std::vector<std::string> window_arguments(const BrowserLaunch& launch, const std::string& url) {
  std::vector<std::string> arguments{launch.executable, "--app=" + url,
                                     "--user-data-dir=" + launch.profile_dir};
  if (launch.as_root) arguments.push_back("--no-sandbox");
  return arguments;
}

}  // namespace engine
