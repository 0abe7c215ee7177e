// The built-in application context: configuration, package information, the embedded start
// page, the default window icon and the permission set. Made from constants alone, so every
// process of the program builds the same context.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/window_shell/window_shell.hpp"

namespace config {

// The application identifier: names the data folder and the engine profile folder.
inline constexpr std::string_view kIdentifier = "com.zarn.videoeditor";
inline constexpr std::string_view kProductName = "Zarn Video Editor";
inline constexpr std::string_view kVersion = "0.1.1";

// shell/index.html, embedded byte for byte when the program is built.
extern const unsigned char kStartPage[183];
extern const std::size_t kStartPageSize;

// The default window icon: 32x32 pixels, premultiplied RGBA, rows from the top.
extern const unsigned char kWindowIcon[4096];

// The built-in command names granted to the main window, "core:<group>|<command>", in
// ascending byte order.
std::span<const std::string_view> command_names();

// Every command name mapped to one local entry for the window "main"; fails with the
// pattern compiler's error.
std::expected<window_shell::PermissionSet, std::string> permission_set();

// The whole context; fails with the version parser's or the pattern compiler's error.
std::expected<window_shell::Context, std::string> inner();

}  // namespace config
