#include "config/context.hpp"

#include <utility>

namespace config {
namespace {

using window_shell::Asset;

// Referenced in place: the table and the bytes it points at live for the whole process.
const Asset kAssetTable[] = {
    {"/index.html", std::span<const unsigned char>(kStartPage)},
};

window_shell::Config configuration() {
  window_shell::Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  // No window of the shell's own: the setup step opens the only one.
  config.windows = {};
  config.enable_gtk_app_id = true;
  config.frontend_dist = "shell";
  config.bundle_active = true;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  // The supervisor looks for the runtime under the same file name beside the executable.
  config.external_bin = {"binaries/mervane-node"};
  return config;
}

}  // namespace

std::expected<window_shell::Context, std::string> inner() {
  window_shell::Context context;
  context.config = configuration();
  context.assets = window_shell::Assets(kAssetTable);

  auto version = window_shell::parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  context.package_info = window_shell::PackageInfo{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = "",
      .description = std::string(kProductName) +
                     " desktop shell, with the editor's Node server as its sidecar",
      .crate_name = "mervane-desktop",
  };

  auto permissions = permission_set();
  if (!permissions) return std::unexpected(permissions.error());
  context.permissions = std::move(*permissions);

  context.default_window_icon =
      window_shell::Icon{32, 32, std::span<const unsigned char>(kWindowIcon)};
  context.app_icon = std::nullopt;
  return context;
}

}  // namespace config
