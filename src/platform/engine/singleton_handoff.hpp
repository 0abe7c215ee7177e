// Handing a command line to the browser already running on a profile, the way a second
// Chromium start does, without paying for that start: Chromium listens on the profile's
// SingletonSocket for "START\0<cwd>\0<argv0>\0<arg>..." and answers "ACK".
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace engine {

// Connects to the profile's socket and sends the command line (argv[0] first). The open
// socket on success, for the caller to close once the browser has acted on it; the reason
// when the message could not be delivered (then nothing reached the browser).
std::expected<int, std::string> hand_to_running_browser(const std::string& profile_dir,
                                                        const std::vector<std::string>& argv);

}  // namespace engine
