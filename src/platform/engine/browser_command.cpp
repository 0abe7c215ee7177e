#include "platform/engine/browser_command.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace engine {
namespace {

// Chromium's own meaning for each: --help and -h make it exec `man`, --version and
// --product-version print and exit; none of them is ever wanted from the warm browser.
constexpr std::array<std::string_view, 4> kForeignPrograms = {"help", "h", "version",
                                                              "product-version"};

// Off in every run, each for a reason:
constexpr std::array<std::string_view, 7> kFeaturesOff = {
    // a 4 MiB BrowserMetrics file per launch that nothing removes
    "PersistentHistograms",
    // Cast discovery (multicast on the local network) and its dialogs
    "MediaRouter", "DialMediaRouteProvider",
    // model and hint downloads, translation offers, form-type uploads, time queries
    "OptimizationHints", "Translate", "AutofillServerCommunication", "NetworkTimeServiceQuerying"};

// Chromium 156 knows neither --disable-vulkan nor --disable-gpu-vulkan; these features are
// its own way of keeping Vulkan off, ANGLE's Vulkan back end included.
constexpr std::array<std::string_view, 3> kVulkanFeatures = {"Vulkan", "VulkanFromANGLE",
                                                             "DefaultANGLEVulkan"};

// Debian's wrapper adds --disable-dev-shm-usage below this much free /dev/shm: Chromium's
// shared memory there would run out and crash the GPU process.
constexpr unsigned long long kDevShmNeeded = 4080218931ULL;

// The switch's name: "--name=value" and "-name" both give "name"; empty for a plain word.
std::string_view switch_name(std::string_view text) {
  if (!text.starts_with('-')) return {};
  text.remove_prefix(text.starts_with("--") ? 2 : 1);
  return text.substr(0, text.find('='));
}

std::optional<std::string> switch_value(const BrowserLaunch& launch, std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& text : launch.switches) {
    if (switch_name(text) != name) continue;
    const size_t equals = text.find('=');
    value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
  }
  return value;
}

bool has_switch(const BrowserLaunch& launch, std::string_view name) {
  return switch_value(launch, name).has_value();
}

bool has_item(std::string_view list, std::string_view item) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    std::string_view piece = list.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece == item) return true;
    start = end + 1;
  }
  return false;
}

// Adds the items to the last `--name=` of the list in place, or appends one.
void merge_features(std::vector<std::string>& switches, std::string_view name,
                    const std::vector<std::string_view>& items) {
  if (items.empty()) return;
  auto last = std::find_if(switches.rbegin(), switches.rend(),
                           [&](const std::string& text) { return switch_name(text) == name; });
  std::string value;
  if (last != switches.rend()) {
    const size_t equals = last->find('=');
    if (equals != std::string::npos) value = last->substr(equals + 1);
  }
  for (std::string_view item : items) {
    if (has_item(value, item)) continue;
    if (!value.empty()) value += ',';
    value += item;
  }
  const std::string text = "--" + std::string(name) + "=" + value;
  if (last != switches.rend()) {
    *last = text;
  } else {
    switches.push_back(text);
  }
}

bool dev_shm_small() {
  struct statvfs info {};
  if (statvfs("/dev/shm", &info) != 0) return false;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < kDevShmNeeded;
}

// The class part of WM_CLASS, so that window managers group and name the window after the
// program rather than after Chromium.
std::string program_name() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string_view exe(path, static_cast<size_t>(length));
  return std::string(exe.substr(exe.rfind('/') + 1));
}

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
  const std::vector<std::string> given = effective_switches(launch);
  arguments.insert(arguments.end(), given.begin(), given.end());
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
  // Sign-in lists the profile's Google accounts at every start; the browser's own Gaia
  // calls go to a refused port (1 is one Chromium never connects to) instead.
  arguments.push_back("--gaia-url=http://127.0.0.1:1/");
  // --disable-component-update still lets some components ask for updates on demand.
  arguments.push_back("--component-updater=url-source=http://127.0.0.1:1/");
  // No uploads about Google sites' reliability when a page visits one.
  arguments.push_back("--disable-domain-reliability");
  // The program's window needs no extensions, and each would be checked for updates.
  arguments.push_back("--disable-extensions");
  arguments.push_back("--disable-component-extensions-with-background-pages");
  // Kept from Debian's wrapper: without it a small /dev/shm crashes the GPU process.
  if (dev_shm_small()) arguments.push_back("--disable-dev-shm-usage");
  // The app window's WM_CLASS class names the program, not Chromium.
  if (const std::string name = program_name(); !name.empty()) {
    arguments.push_back("--class=" + name);
  }
  return arguments;
}

std::vector<std::string> effective_switches(const BrowserLaunch& launch) {
  std::vector<std::string> switches;
  for (const std::string& text : launch.switches) {
    const std::string_view name = switch_name(text);
    if (std::find(kForeignPrograms.begin(), kForeignPrograms.end(), name) ==
        kForeignPrograms.end()) {
      switches.push_back(text);
    }
  }
  std::vector<std::string_view> off(kFeaturesOff.begin(), kFeaturesOff.end());
  if (has_switch(launch, "disable-vulkan") || has_switch(launch, "disable-gpu-vulkan")) {
    off.insert(off.end(), kVulkanFeatures.begin(), kVulkanFeatures.end());
  }
  merge_features(switches, "disable-features", off);
  return switches;
}

bool media_streams_wanted(const BrowserLaunch& launch) {
  return has_switch(launch, "enable-media-stream");
}

std::vector<std::string> browser_environment(const BrowserLaunch& launch) {
  return {"CHROME_CONFIG_HOME=" + launch.profile_dir};
}

std::string unbindable_debugging_address(const BrowserLaunch& launch) {
  const std::optional<std::string> address = switch_value(launch, "remote-debugging-address");
  if (!address || address->empty() || *address == "127.0.0.1" || *address == "localhost") {
    return {};
  }
  return *address;
}

std::vector<std::string> window_arguments(const BrowserLaunch& launch, const std::string& url) {
  std::vector<std::string> arguments{launch.executable, "--app=" + url,
                                     "--user-data-dir=" + launch.profile_dir};
  if (launch.as_root) arguments.push_back("--no-sandbox");
  return arguments;
}

}  // namespace engine
