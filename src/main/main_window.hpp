// The main window: the program's only window, on the editor or on the start-up error page.
#pragma once

#include <boost/url/url.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "platform/window_shell/window_shell.hpp"

namespace desktop {

// The address in its normal form: as written, except that a special-scheme address with a
// host and an empty path gains "/". Fails when the text is not an absolute address.
std::expected<boost::urls::url, std::string> normal_address(std::string_view text);

// Builds the main window ("main", 1440x900, at least 960x600) on the address, with the
// diagnostics scripts the environment asks for. Fails with the window shell's error, or
// when the address does not parse.
std::expected<void, window_shell::Error> open_window(const window_shell::AppHandle& app,
                                                     std::string_view address);

}  // namespace desktop
