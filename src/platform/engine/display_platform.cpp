// The display platform of a running browser, from its subprocesses' command lines.
#include "platform/engine/display_platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {
namespace {

constexpr std::string_view kOzoneSwitch = "--ozone-platform=";

// A /proc file in full; empty when the process is gone or the file cannot be read.
std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// The parent of every process in /proc. The parent's field follows the command name, which
// may itself hold spaces and parentheses, so it is read after the last ')'.
std::unordered_multimap<pid_t, pid_t> children_by_parent() {
  std::unordered_multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    const std::string stat = read_proc_file("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // ") S 1234 ..."
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent > 0) children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

DisplayPlatform platform_named(std::string_view name) {
  if (name == "x11") return DisplayPlatform::x11;
  if (name == "wayland") return DisplayPlatform::wayland;
  if (name == "headless") return DisplayPlatform::headless;
  return DisplayPlatform::unknown;
}

// The value of the process's --ozone-platform= argument, if it has one. Chromium's zygote
// children rewrite their command line as one text with the arguments joined by spaces, so
// spaces part arguments here as NULs do; a platform name has none.
std::optional<std::string> ozone_switch_of(pid_t pid) {
  const std::string cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find_first_of(std::string_view("\0 ", 2), start);
    if (end == std::string::npos) end = cmdline.size();
    const std::string_view argument(cmdline.data() + start, end - start);
    if (argument.starts_with(kOzoneSwitch)) {
      return std::string(argument.substr(kOzoneSwitch.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

DisplayPlatform display_platform_of(pid_t browser_pid) {
  if (browser_pid <= 0) return DisplayPlatform::unknown;
  const auto children = children_by_parent();
  // Breadth first from the browser: the GPU process and renderers hang below the zygotes.
  // The browser's own command line is left out on purpose: it holds what it was asked for.
  std::deque<pid_t> pending;
  auto add_children = [&](pid_t parent) {
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  };
  add_children(browser_pid);
  // A bound against a process table that changes while it is read.
  for (size_t visited = 0; !pending.empty() && visited < 4096; ++visited) {
    const pid_t pid = pending.front();
    pending.pop_front();
    if (const auto name = ozone_switch_of(pid)) return platform_named(*name);
    add_children(pid);
  }
  return DisplayPlatform::unknown;
}

std::string_view display_platform_name(DisplayPlatform platform) {
  switch (platform) {
    case DisplayPlatform::x11:
      return "x11";
    case DisplayPlatform::wayland:
      return "wayland";
    case DisplayPlatform::headless:
      return "headless";
    case DisplayPlatform::unknown:
      break;
  }
  return "unknown";
}

}  // namespace engine
