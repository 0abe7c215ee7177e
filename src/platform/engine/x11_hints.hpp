// The minimum size of an app window, as WM_NORMAL_HINTS on its X11 window. libX11 is
// loaded at run time, so the engine needs no X11 where the display is not X11.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace engine {

// True when DISPLAY is set and libX11 can be loaded.
bool x11_available();

// The top-level windows of class "Chromium" owned by `browser_pid` (by _NET_WM_PID, where
// a window names one), the 10x10 group leader left out.
std::vector<unsigned long> chromium_windows(pid_t browser_pid);

// The page's inner size (CSS pixels) and device scale, measured at one moment.
struct PageMetrics {
  double inner_width = 0, inner_height = 0, scale = 1;
};

// Adds PMinSize to the hints that the window already carries: the page's minimum times
// the scale plus what Chromium draws around the page (window size minus inner size).
// `window` is the app window, one of chromium_windows. Fails when the display or the
// window cannot be reached.
std::expected<void, std::string> set_min_inner_size(unsigned long window, double min_width,
                                                    double min_height, const PageMetrics& page);

}  // namespace engine
