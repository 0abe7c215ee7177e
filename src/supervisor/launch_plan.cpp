/*
 * Brings up two Node servers on loopback ports and gives back the address of the editor one.
 * Control enters at boot, which settles the folders, the runtime, the server tree and the ports in
 * that order, turns them into one environment list and starts both servers with it. A step that
 * fails ends boot with its error text. A server that has started by then is still handed to the
 * Sidecars list registered with the application, since a dropped handle would leave its process
 * running with nobody to stop it.
 */
#include "supervisor/launch_plan.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace supervisor {
namespace {

constexpr std::string_view kRemotionBrowser =
    "node_modules/.remotion/chrome-headless-shell/linux64/chrome-headless-shell-linux64/"
    "chrome-headless-shell";

// Follows links; a broken link or an unreadable status counts as nothing there.
bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

bool is_folder(const std::string& path) {
  struct stat status;
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The folder that holds a path; trailing slashes name the same folder, not a child of it.
std::optional<std::string> containing_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/data/logs//" is cut to "/data/logs" before its parent is taken, while the size test keeps a
  // lone "/" from becoming empty.
  return common::parent_folder(path);
}

// Makes the folder and every missing parent. The error is the one mkdir reports: a plain
// file in the folder's place is "File exists".
std::expected<void, std::string> make_folders(const std::string& path) {
  // An empty path counts as made, which also ends the recursion for a relative path whose parent
  // comes out empty.
  if (path.empty() || ::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  // Only a missing parent is worth a second try. For "/data/app/logs" with just "/data" present,
  // the first mkdir fails, the recursion makes "/data/app", and the repeated mkdir makes "logs".
  if (error == ENOENT) {
    if (auto parent = containing_folder(path)) {
      if (auto made = make_folders(*parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    error = errno;
  }
  // A folder that was there already, or that another process made meanwhile, is a success whatever
  // mkdir reported. The error was saved earlier because this stat can overwrite errno.
  if (is_folder(path)) return {};
  return std::unexpected(common::os_error_text(error));
}

std::string system_temp_folder() {
  return common::env_bytes("TMPDIR").value_or("/tmp");
}

// Binds 127.0.0.1 at the port and listens; the bound port, or nothing.
std::optional<uint16_t> bind_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<uint16_t> bound;
  // Binding alone proves too little: with SO_REUSEADDR on both sockets, Linux lets two of them
  // bind one port while neither listens. The listen call is what shows that the port can be used.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, SOMAXCONN) == 0) {
    socklen_t length = sizeof address;
    if (port != 0) {
      // Port 0 lets the system choose, so only then must the real number be read back from the
      // socket. If that read fails, the result stays empty.
      bound = port;
    } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      bound = ntohs(address.sin_port);
    }
  }
  ::close(fd);
  return bound;
}

// The compositor folders under node_modules/@remotion that hold ffmpeg, in listing order.
std::vector<std::string> compositor_folders(const std::string& server_root) {
  const std::string remotion = common::path_join(server_root, "node_modules/@remotion");
  std::vector<std::string> folders;
  DIR* listing = ::opendir(remotion.c_str());
  if (!listing) return folders;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    // A listing error keeps what was found before it.
    if (!entry) break;
    if (!common::lossy_utf8(entry->d_name).starts_with("compositor-")) continue;
    const std::string folder = common::path_join(remotion, entry->d_name);
    // The test uses the name's raw bytes; only the stored result is turned into text, for use in
    // PATH.
    if (exists(common::path_join(folder, "ffmpeg"))) folders.push_back(common::lossy_utf8(folder));
  }
  ::closedir(listing);
  return folders;
}

Sidecars& registered_sidecars(const window_shell::AppHandle& app) {
  Sidecars* sidecars = app.try_state<Sidecars>();
  // internal_fault does not return, so the dereference below is reached only with a registered
  // list.
  if (!sidecars) internal_fault("the list of started servers is not registered");
  return *sidecars;
}

std::expected<std::string, std::string> default_runtime() {
  std::string error;
  const auto exe = common::executable_path(&error);
  if (!exe) return std::unexpected(error);
  // The runtime is expected beside the running program: for "/opt/app/shell" that is
  // "/opt/app/mervane-node".
  const auto folder = common::parent_folder(*exe);
  if (!folder) return std::unexpected(std::string("no exe dir"));
  std::string runtime = common::path_join(*folder, "mervane-node");
  if (!exists(runtime)) {
    return std::unexpected("sidecar runtime not found at " + common::lossy_utf8(runtime));
  }
  return runtime;
}

std::expected<std::string, std::string> default_server_root(const window_shell::AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  std::string root = common::path_join(*resources, "server");
  // Tests for the script that boot starts, so a "server" folder without it is reported here and
  // not as a failed start later.
  if (!exists(common::path_join(root, "server.ts"))) {
    return std::unexpected("server resources not found at " + common::lossy_utf8(root));
  }
  return root;
}

}  // namespace

std::expected<std::string, std::string> boot(const window_shell::AppHandle& app) {
  // Attach mode returns before any folder, port or server is touched, and puts the variable's text
  // into the address as it stands.
  if (auto attach = common::env_text("MERVANE_ATTACH_PORT")) return "http://127.0.0.1:" + *attach;
  // Looked up before anything starts, so a missing list leaves no server behind.
  Sidecars& sidecars = registered_sidecars(app);

  auto data_dir = application_data_dir(app);
  if (!data_dir) return std::unexpected(data_dir.error());
  const std::string logs = common::path_join(*data_dir, "logs");
  // Must come before the servers start, because spawn_node creates the log files but not their
  // folder. Making "logs" also makes the data folder above it.
  if (auto made = make_folders(logs); !made) return std::unexpected(made.error());

  std::string runtime;
  // A runtime given by the variable is not looked up here; spawn_node searches a bare name along
  // the PATH from the environment list.
  if (auto given = common::env_text("MERVANE_NODE")) {
    runtime = *given;
  } else if (auto found = default_runtime()) {
    runtime = *found;
  } else {
    return std::unexpected(found.error());
  }

  std::string server_root;
  if (auto given = common::env_text("MERVANE_SERVER_ROOT")) {
    server_root = *given;
  } else if (auto found = default_server_root(app)) {
    server_root = *found;
  } else {
    return std::unexpected(found.error());
  }

  EnvInputs inputs;
  // The port picked here runs through everything below. If 3000 is taken and the system gives
  // 41873, then PORT, the address variables, the health wait and the returned address all carry
  // 41873.
  inputs.web_port = pick_port(3000);
  inputs.mcp_port = pick_port(3001);
  inputs.data_dir = *data_dir;
  inputs.temp_dir = common::path_join(system_temp_folder(), "zarn-mervane");
  inputs.server_root = server_root;
  // The servers make it themselves if they need it; its absence is no reason to stop.
  (void)make_folders(inputs.temp_dir);
  const EnvList env = build_env_list(inputs);

  auto editor =
      spawn_node(runtime, server_root, "server.ts", env, common::path_join(logs, "server.log"));
  if (!editor) return std::unexpected(editor.error());
  auto mcp = spawn_node(runtime, server_root, "scripts/mcp-server.ts", env,
                        common::path_join(logs, "mcp.log"));
  if (!mcp) {
    // The editor server is already running, so its handle goes into the list even though boot
    // fails.
    std::vector<Sidecar> started;
    started.push_back(std::move(*editor));
    sidecars.append(std::move(started));
    return std::unexpected(mcp.error());
  }

  // The editor server must come first, since the health wait takes the first handle as the one
  // that has to answer. The pointers refer to the local handles, so these may be moved away only
  // after the wait.
  Sidecar* const watched[] = {&*editor, &*mcp};
  auto healthy = wait_health(inputs.web_port, watched);
  std::vector<Sidecar> started;
  started.push_back(std::move(*editor));
  started.push_back(std::move(*mcp));
  sidecars.append(std::move(started));
  // Looked at only after both handles are stored: a failed wait stops neither server, and the list
  // must still know them.
  if (!healthy) return std::unexpected(healthy.error());
  return editor_address(inputs.web_port);
}

std::expected<std::string, std::string> application_data_dir(const window_shell::AppHandle& app) {
  if (auto given = common::env_bytes("MERVANE_DATA_DIR")) return *given;
  return app.app_data_dir();
}

uint16_t pick_port(uint16_t preferred) {
  // The first probe has closed its socket before a second one starts.
  if (auto bound = bind_loopback(preferred)) return *bound;
  return bind_loopback(0).value_or(preferred);
}

std::string editor_address(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string proxy_codec() {
  const auto engine_folder = common::env_text("CEF_PATH");
  if (engine_folder && exists(common::path_join(*engine_folder, "codecs.marker"))) return "h264";
  return "vp9";
}

std::string tool_path(std::string_view server_root) {
  std::vector<std::string> elements;
  // For "/opt/app/server" this looks for "/opt/app/ffmpeg/ffmpeg" and adds "/opt/app/ffmpeg".
  // Being first, it wins over an ffmpeg in the shell's PATH, while the compositor folders come
  // last as a fallback.
  if (auto parent = containing_folder(server_root)) {
    const std::string beside = common::path_join(*parent, "ffmpeg");
    if (exists(common::path_join(beside, "ffmpeg"))) elements.push_back(common::lossy_utf8(beside));
  }
  // Always an element, even empty: its place between the others stays visible.
  elements.push_back(common::env_text("PATH").value_or(""));
  for (std::string& folder : compositor_folders(std::string(server_root))) {
    elements.push_back(std::move(folder));
  }
  // With no folder beside the tree, no PATH and one compositor folder "/c", the elements are ""
  // and "/c" and the result is ":/c".
  std::string joined;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) joined += ':';
    joined += elements[i];
  }
  return joined;
}

EnvList build_env_list(const EnvInputs& inputs) {
  const std::string web_port = std::to_string(inputs.web_port);
  const std::string mcp_port = std::to_string(inputs.mcp_port);
  const std::string address = editor_address(inputs.web_port);
  // These pairs replace inherited variables of the same name when spawn_node merges them. Each
  // port goes out under two names with one value, and the address is built from the same web port,
  // so they cannot disagree.
  EnvList env = {
      {"NODE_ENV", "production"},
      {"HOST", "127.0.0.1"},
      {"MCP_HOST", "127.0.0.1"},
      {"PORT", web_port},
      {"MERVANE_PORT", web_port},
      {"MCP_PORT", mcp_port},
      {"MERVANE_MCP_PORT", mcp_port},
      {"MERVANE_BASE_URL", address},
      {"MERVANE_INTERNAL_WEB_URL", address},
      {"MERVANE_WEB_URL", address},
      {"APP_ORIGIN", address},
      {"MERVANE_DATA_DIR", common::lossy_utf8(inputs.data_dir)},
      {"DATABASE_URL", common::lossy_utf8(common::path_join(inputs.data_dir, "database.sqlite"))},
      {"MERVANE_COMFYUI_MANAGED_PROCESS", "false"},
      {"MERVANE_GPU_QUEUE_ENABLED", "false"},
      {"MERVANE_MCP_AUTO_GPU_QUEUE", "false"},
      {"TMPDIR", common::lossy_utf8(inputs.temp_dir)},
      {"MERVANE_PROXY_CODEC", proxy_codec()},
      {"PATH", tool_path(inputs.server_root)},
  };
  const std::string browser = common::path_join(inputs.server_root, kRemotionBrowser);
  // Without the browser the name is left out altogether, so a value inherited from the shell still
  // reaches the servers.
  if (exists(browser)) env.emplace_back("REMOTION_BROWSER_EXECUTABLE", common::lossy_utf8(browser));
  return env;
}

}  // namespace supervisor
