// The setup step: runs the supervisor once the engine is ready, then opens the main window
// on the editor, or on the start-up error page that names the error and the log folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/window_shell/window_shell.hpp"

namespace desktop {

// Runs boot, then opens the main window on the editor address or the error page. Fails
// with the window shell's error when the window cannot be built; the servers boot started
// are killed and reaped first, since the window shell ends the process without the exit event.
std::expected<void, window_shell::Error> setup(window_shell::App& app);

// The "logs" folder of the data folder, or "." when there is no data folder.
std::string log_folder(const std::expected<std::string, std::string>& data_dir);

// Accepts only http on exactly 127.0.0.1 with a port and no user info: an attach setting
// such as "80@example.com" would otherwise point the editor window at another host.
std::expected<void, std::string> check_editor_address(std::string_view address);

// Writes "[mervane-desktop] <error>" and one line feed to standard error.
void report_error_line(std::string_view error);

// "&", then "<", then ">" as entities; nothing else changes.
std::string html_escape(std::string_view text);

// Every byte but the 66 unreserved ones as "%XX" with upper-case digits.
std::string percent_encode(std::string_view bytes);

// The start-up error page: the escaped error text and the escaped log folder (as lossy UTF-8).
std::string error_page(std::string_view error_text, std::string_view log_folder);

// The page as a "data:text/html;charset=utf-8," address.
std::string error_page_address(std::string_view error_text, std::string_view log_folder);

}  // namespace desktop
