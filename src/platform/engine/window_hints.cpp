// The X11 window properties of an app window: its minimum size.
#include "platform/engine/chromium_browser.hpp"

#include <algorithm>
#include <cmath>

#include "platform/engine/browser_parts.hpp"
#include "platform/engine/engine_report.hpp"
#include "platform/engine/x11_hints.hpp"

namespace engine {
using namespace detail;

void ChromiumBrowser::set_hints(Window& window, const json& metrics, bool at_load) {
  PageMetrics page;
  page.inner_width = metrics[1].is_number() ? metrics[1].get<double>() : 0;
  page.inner_height = metrics[2].is_number() ? metrics[2].get<double>() : 0;
  page.scale = metrics[3].is_number() ? metrics[3].get<double>() : 1;
  // Measured while the content size was still on its way, the page and the window would
  // not agree; a later resize or load measures again. A size that never comes (a screen
  // too small) is given up on after a few loads and measured as it is.
  const WindowRequest& wanted = window.request;
  const bool sized = wanted.inner_width <= 0 || wanted.inner_height <= 0 ||
                     (std::abs(page.inner_width - std::round(wanted.inner_width)) < 1 &&
                      std::abs(page.inner_height - std::round(wanted.inner_height)) < 1);
  if (!sized && (!at_load || ++window.hint_tries < 3)) return;
  std::vector<unsigned long> fresh;
  for (unsigned long candidate : chromium_windows(pid_)) {
    if (std::find(window.windows_before.begin(), window.windows_before.end(), candidate) ==
        window.windows_before.end()) {
      fresh.push_back(candidate);
    }
  }
  // Not mapped yet: the next resize or load tries again.
  if (fresh.empty()) return;
  auto set = set_min_inner_size(fresh.front(), wanted.min_width, wanted.min_height, page);
  if (!set) report("cannot set the window's minimum size: " + set.error());
  window.hints_pending = false;
}

}  // namespace engine
