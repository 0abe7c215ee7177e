/*
 * Turns one fixed table of command names into the permission set that the application context
 * carries. The table is the single source: command_names hands out a view of it, while
 * permission_set walks it and gives each name a list holding one entry, so a name added to the
 * table is granted without further edits. Nothing is shared or cached between calls, and each call
 * to permission_set builds a fresh set. The first pattern that fails to compile ends the walk, so
 * a caller gets a full set or an error, not a partial one.
 */
#include <array>
#include <utility>

#include "config/context.hpp"

namespace config {
namespace {

// One name for each of the window shell's built-in commands, grouped app, event, image,
// menu, path, resources, tray, webview, window; kept in ascending byte order.
constexpr std::array<std::string_view, 88> kCommandNames = {
    "core:app|identifier",
    "core:app|listen",
    "core:app|name",
    "core:app|package_kind",
    "core:app|shell_version",
    "core:app|unlisten",
    "core:app|version",
    "core:event|emit",
    "core:event|emit_to",
    "core:event|listen",
    "core:event|unlisten",
    "core:image|from_bytes",
    "core:image|from_path",
    "core:image|new",
    "core:image|rgba",
    "core:image|size",
    "core:menu|append_item",
    "core:menu|create",
    "core:menu|create_default",
    "core:menu|find_item",
    "core:menu|insert_item",
    "core:menu|item_checked",
    "core:menu|item_enabled",
    "core:menu|item_text",
    "core:menu|list_items",
    "core:menu|prepend_item",
    "core:menu|remove_item",
    "core:menu|remove_item_at",
    "core:menu|set_app_menu",
    "core:menu|set_help_menu",
    "core:menu|set_item_accelerator",
    "core:menu|set_item_checked",
    "core:menu|set_item_enabled",
    "core:menu|set_item_icon",
    "core:menu|set_item_text",
    "core:menu|set_window_menu",
    "core:menu|set_windows_menu",
    "core:menu|show_popup",
    "core:path|basename",
    "core:path|dirname",
    "core:path|extname",
    "core:path|is_absolute",
    "core:path|join",
    "core:path|normalize",
    "core:path|resolve",
    "core:path|resolve_folder",
    "core:resources|close",
    "core:tray|create",
    "core:tray|find",
    "core:tray|remove",
    "core:tray|set_icon",
    "core:tray|set_icon_template",
    "core:tray|set_menu",
    "core:tray|set_menu_on_left_click",
    "core:tray|set_temp_folder",
    "core:tray|set_title",
    "core:tray|set_tooltip",
    "core:tray|set_visible",
    "core:webview|close_devtools",
    "core:webview|list",
    "core:webview|open_devtools",
    "core:webview|size",
    "core:window|available_monitors",
    "core:window|current_monitor",
    "core:window|cursor_position",
    "core:window|inner_position",
    "core:window|inner_size",
    "core:window|is_closable",
    "core:window|is_decorated",
    "core:window|is_focused",
    "core:window|is_fullscreen",
    "core:window|is_maximizable",
    "core:window|is_maximized",
    "core:window|is_minimizable",
    "core:window|is_minimized",
    "core:window|is_resizable",
    "core:window|is_visible",
    "core:window|list",
    "core:window|maximize",
    "core:window|monitor_from_point",
    "core:window|outer_position",
    "core:window|outer_size",
    "core:window|primary_monitor",
    "core:window|scale_factor",
    "core:window|theme",
    "core:window|title",
    "core:window|toggle_maximize",
    "core:window|unmaximize",
};

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole process and
// the caller frees nothing.
std::span<const std::string_view> command_names() {
  return kCommandNames;
}

// Takes its names straight from the table, so the result holds the names that command_names
// reports.
std::expected<window_shell::PermissionSet, std::string> permission_set() {
  window_shell::PermissionSet set;
  for (std::string_view name : kCommandNames) {
    // Only the main window, and only for pages on the shell's own origin.
    auto main_window = window_shell::Pattern::compile("main");
    // Returning here drops the local set with the entries made so far. The pattern's text is the
    // same in every round, but it is compiled anew because each entry takes its own pattern over
    // by move.
    if (!main_window) return std::unexpected(main_window.error());
    window_shell::PermissionEntry entry{
        .origin = window_shell::LocalOrigin{},
        .windows = {std::move(*main_window)},
        .webviews = {},
        .scope = std::nullopt,
    };
    // The entry is moved into a named list, and the list is then moved into the set. The table's
    // view becomes an owned string for the key.
    std::vector<window_shell::PermissionEntry> entries;
    entries.push_back(std::move(entry));
    set.allowed_commands.emplace(std::string(name), std::move(entries));
  }
  set.has_app_manifest = false;
  return set;
}

}  // namespace config
