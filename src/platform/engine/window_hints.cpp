// The X11 side of an app window: looking out for it, and its minimum size once the page
// has taken its content size.
#include "platform/engine/chromium_browser.hpp"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/engine/browser_parts.hpp"
#include "platform/engine/display_platform.hpp"
#include "platform/engine/engine_report.hpp"

namespace engine {
using namespace detail;

namespace {

double number_or(const json& value, double otherwise) {
  if (!value.is_number()) return otherwise;
  const double number = value.get<double>();
  return std::isfinite(number) ? number : otherwise;
}

}  // namespace

bool ChromiumBrowser::windows_on_x11() const {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // What Chromium chose, not what it was asked: without a display switch it picks by itself.
  // Its subprocesses tell, and they are up long before a window is asked for; the wait is
  // for a browser that is still starting.
  DisplayPlatform platform = display_platform_of(pid_);
  for (int tries = 0; platform == DisplayPlatform::unknown && tries < 50; ++tries) {
    std::this_thread::sleep_for(milliseconds(10));
    platform = display_platform_of(pid_);
  }
  if (platform == DisplayPlatform::x11) return true;
  report(std::string(platform == DisplayPlatform::unknown
                         ? "cannot tell which display the browser uses"
                         : "the browser runs on " + std::string(display_platform_name(platform))) +
         "; its windows keep Chromium's title, icon and size limits");
  return false;
}

void ChromiumBrowser::watch_x11(Window& window) {
  if (!x11_) return;
  WindowLook look;
  look.title = window.request.title;
  look.icon = window.request.icon;
  look.min_width = window.request.min_width;
  look.min_height = window.request.min_height;
  x11_->expect(window.id, pid_, std::move(look));
}

void ChromiumBrowser::measure_for_hints(int id, bool at_load) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  const json probe{{"expression", kSizeProbe}, {"returnByValue", true}};
  send("Runtime.evaluate", probe, found->second.session_id,
       [this, id, at_load](const Reply& reply) {
         if (!reply) return;
         const json value = reply->value("result", json::object()).value("value", json());
         if (value.is_array() && value.size() == 3) set_hints(id, value, at_load);
       });
}

void ChromiumBrowser::set_hints(int id, const json& metrics, bool at_load) {
  const auto found = windows_.find(id);
  if (found == windows_.end() || !found->second.hints_pending || !x11_) return;
  Window& window = found->second;
  PageMetrics page;
  page.inner_width = number_or(metrics[0], 0);
  page.inner_height = number_or(metrics[1], 0);
  page.scale = number_or(metrics[2], 1);
  // Measured while the content size was still on its way, the page and the window would
  // not agree; a later resize or load measures again. A size that never comes (a screen
  // too small) is given up on after a few loads and measured as it is.
  const WindowRequest& wanted = window.request;
  const bool sized = wanted.inner_width <= 0 || wanted.inner_height <= 0 ||
                     (std::abs(page.inner_width - std::round(wanted.inner_width)) < 1 &&
                      std::abs(page.inner_height - std::round(wanted.inner_height)) < 1);
  if (!sized && (!at_load || ++window.hint_tries < 3)) return;
  // Not found yet: the next resize or load tries again.
  if (!x11_->set_min_size(id, page)) return;
  window.hints_pending = false;
}

}  // namespace engine
