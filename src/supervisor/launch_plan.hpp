// The launch plan: where and how the two Node servers run, started once per program run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/window_shell/window_shell.hpp"
#include "supervisor/sidecar.hpp"

namespace supervisor {

// The editor address in attach mode at once; otherwise prepares the folders, starts both
// servers, waits for the editor server's health and stores both handles in Sidecars, then
// gives "http://127.0.0.1:<web port>" or the first failing step's error text.
std::expected<std::string, std::string> boot(const window_shell::AppHandle& app);

// MERVANE_DATA_DIR byte for byte when set, else the window shell's application data folder.
std::expected<std::string, std::string> application_data_dir(const window_shell::AppHandle& app);

// The preferred port when it can be bound, else one the system chooses, else the preferred
// port all the same. Only probes: nothing stays bound.
uint16_t pick_port(uint16_t preferred);

// "http://127.0.0.1:" and the port in decimal.
std::string editor_address(uint16_t port);

// "h264" when CEF_PATH names a folder with codecs.marker in it, else "vp9".
std::string proxy_codec();

// The ffmpeg folder beside the server tree, the shell's PATH, then the Remotion compositor
// folders that hold ffmpeg, joined with ":".
std::string tool_path(std::string_view server_root);

// What the environment list is built from.
struct EnvInputs {
  uint16_t web_port = 0;
  uint16_t mcp_port = 0;
  std::string data_dir;
  std::string temp_dir;
  std::string server_root;
};

// The 19 fixed pairs in order, then REMOTION_BROWSER_EXECUTABLE when that browser exists.
EnvList build_env_list(const EnvInputs& inputs);

}  // namespace supervisor
