// The engine switch policy.
#include "browser/switch_policy.hpp"

#include <optional>
#include <string>

#include "common/text.hpp"

namespace browser {
namespace {

enum class RenderingMode { standard, gpu, software };

// On for any text but the empty one and "0"; unset or ill-formed counts as off.
bool setting_on(const char* name) {
  const std::optional<std::string> value = common::env_text(name);
  return value && !value->empty() && *value != "0";
}

RenderingMode rendering_mode() {
  // Both are read before either decides; software wins.
  const bool software = setting_on(kForceSoftwareSetting);
  const bool gpu = setting_on(kForceGpuSetting);
  if (software) return RenderingMode::software;
  return gpu ? RenderingMode::gpu : RenderingMode::standard;
}

std::string display_platform() {
  if (common::env_text("XDG_SESSION_TYPE") != "wayland") return "x11";
  const std::optional<std::string> display = common::env_text("WAYLAND_DISPLAY");
  return display && !display->empty() ? "wayland" : "x11";
}

void display_step(SwitchList& list) {
  set_switch_value_if_absent(list, "ozone-platform", display_platform());
  // Vulkan is kept off wherever the engine picks its display platform from us.
  append_switch_if_absent(list, "disable-vulkan");
  append_switch_if_absent(list, "disable-gpu-vulkan");
  extend_switch_value(list, "disable-features", "Vulkan");
}

void disable_hardware_video(SwitchList& list) {
  extend_switch_value(list, "disable-features", "VaapiVideoDecoder");
  extend_switch_value(list, "disable-features", "VaapiVideoEncoder");
}

}  // namespace

void apply_switch_policy(SwitchList& list) {
  // Appended without a test: the editor records from cameras and microphones.
  list.push_back({"--enable-media-stream", std::nullopt});

  // The editor page talks to its own loopback server; the assistant features stay off.
  for (const char* feature :
       {"BlockInsecurePrivateNetworkRequests", "PrivateNetworkAccessSendPreflights", "GlicActor",
        "GlicActorUi", "ActorUiThemed"}) {
    extend_switch_value(list, "disable-features", feature);
  }

  switch (rendering_mode()) {
    case RenderingMode::software:
      disable_hardware_video(list);
      for (const char* name :
           {"disable-gpu", "disable-gpu-compositing", "disable-gpu-vsync",
            "disable-accelerated-video-decode", "disable-accelerated-video-encode",
            "disable-accelerated-mjpeg-decode"}) {
        append_switch_if_absent(list, name);
      }
      // No display step: without a GPU the engine's own display choice serves.
      break;
    case RenderingMode::gpu:
      for (const char* feature :
           {"VaapiVideoDecoder", "VaapiVideoEncoder", "VaapiIgnoreDriverChecks"}) {
        extend_switch_value(list, "enable-features", feature);
      }
      for (const char* name :
           {"ignore-gpu-blocklist", "enable-gpu-rasterization", "enable-zero-copy"}) {
        append_switch_if_absent(list, name);
      }
      display_step(list);
      break;
    case RenderingMode::standard:
      display_step(list);
      append_switch_if_absent(list, "ignore-gpu-blocklist");
      disable_hardware_video(list);
      break;
  }

  // Only on request, and on loopback unless the program's own switches name an address.
  const std::optional<std::string> port = common::env_text(kRemoteDebuggingPortSetting);
  if (port && *port != "0") {
    set_switch_value_if_absent(list, "remote-debugging-port", *port);
    set_switch_value_if_absent(list, "remote-debugging-address", "127.0.0.1");
  }
}

}  // namespace browser
