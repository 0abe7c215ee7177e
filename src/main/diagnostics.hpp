// The diagnostics scripts: a video for the probe to try (MERVANE_DIAG_MP4) and the probe
// that reports media and graphics support to the page title and the collector (MERVANE_DIAG).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// A double-quoted script string: '"' and '\' escaped, U+0000..U+001F as \u00xx, the rest as is.
std::string script_string_literal(std::string_view text);

// "window.__MVDIAG_MP4=<literal>;"
std::string video_script(std::string_view video);

// The probe: one line of ASCII script that defines no global names.
std::string_view probe_script();

// The scripts the environment asks for, video script first, then the probe.
std::vector<std::string> diagnostics_scripts();

}  // namespace desktop
