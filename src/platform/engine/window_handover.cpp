// Opening an app window on the warm browser: the hand-over, claiming its page, its set-up.
#include "platform/engine/chromium_browser.hpp"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "platform/engine/browser_parts.hpp"
#include "platform/engine/child_process.hpp"
#include "platform/engine/engine_report.hpp"
#include "platform/engine/singleton_handoff.hpp"

namespace engine {
using namespace detail;

namespace {

// The singleton socket cuts a hand-over message near 32 KiB; a longer address travels over
// the pipe once the window is there.
constexpr size_t kHandedAddressLimit = 8192;

// "scheme://host[:port]" of an http or https address; empty for any other.
std::string web_origin(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return {};
  const size_t host = url.find("://") + 3;
  const size_t end = url.find_first_of("/?#", host);
  return url.substr(0, end);
}

}  // namespace

std::expected<int, std::string> ChromiumBrowser::open_window(WindowRequest request) {
  if (!alive_) return std::unexpected(gone_text());
  if (auto ready = await_ready(); !ready) return std::unexpected(ready.error());

  // Straight to the running browser's singleton socket; a second Chromium start does the
  // same, only slower, and is what is left when the socket cannot be reached.
  const bool navigate = request.url.size() > kHandedAddressLimit;
  const std::vector<std::string> argv =
      window_arguments(launch_, navigate ? std::string("about:blank") : request.url);
  auto handed = hand_to_running_browser(launch_.profile_dir, argv);
  pid_t handing = -1;
  if (handed) {
    handoff_fd_ = *handed;
  } else {
    SpawnSpec spec;
    spec.argv = argv;
    spec.env = browser_environment(launch_);
    spec.output_fd = output_fd_;
    auto launcher = spawn_child(spec);
    if (!launcher) {
      return std::unexpected("cannot hand the window to the browser: " + launcher.error());
    }
    launchers_[*launcher] = std::nullopt;
    handing = *launcher;
  }

  // While Chromium builds the window: where its X11 side will be, off the page's path.
  if (!x11_ && !x11_tried_) {
    x11_tried_ = true;
    if (windows_on_x11()) x11_ = X11Windows::connect();
  }
  awaiting_window_ = true;
  claimed_.reset();
  handing_ = handing;
  std::string refused;
  wait_until(
      [&] {
        if (claimed_) return true;
        const auto found = launchers_.find(handing);
        if (found != launchers_.end() && found->second && *found->second != "exit status 0") {
          refused = *found->second;
          return true;
        }
        return false;
      },
      Clock::now() + kWindowTimeout);
  awaiting_window_ = false;
  handing_ = -1;
  reap_launchers();
  if (handoff_fd_ >= 0) ::close(std::exchange(handoff_fd_, -1));
  if (!claimed_) {
    if (!alive_) return std::unexpected(gone_text());
    if (!refused.empty()) {
      return std::unexpected("the browser did not take the window: " + launch_.executable +
                             " --app ended with " + refused);
    }
    return std::unexpected("the browser opened no window for " + request.url.substr(0, 200) +
                           " within " + std::to_string(kWindowTimeout.count() / 1000) + " s");
  }
  const Attached attached = *std::exchange(claimed_, std::nullopt);

  const int id = ++next_window_;
  Window& window = windows_[id];
  window.id = id;
  window.target_id = attached.target_id;
  window.session_id = attached.session_id;
  window.request = std::move(request);
  window.hints_pending = x11_ && (window.request.min_width > 0 || window.request.min_height > 0);
  set_up(window, navigate);
  watch_x11(window);
  // Its end, should it come now, reaches the shell as a notice after this build returns.
  return id;
}

void ChromiumBrowser::set_up(Window& window, bool navigate) {
  const std::string& session = window.session_id;
  // The page waits for us: what it must see from its first byte is sent before it goes.
  send("Page.enable", json::object(), session, nullptr);
  const std::string origin = web_origin(window.request.url);
  if (!origin.empty() && media_streams_wanted(launch_)) {
    // Media streams on: the editor's own pages capture camera and microphone unasked.
    const json grant{{"origin", origin},
                     {"permissions", json::array({"videoCapture", "audioCapture"})}};
    send("Browser.grantPermissions", grant, "", [](const Reply& reply) {
      if (!reply) report("cannot allow media capture: " + reply.error());
    });
  }
  send("Runtime.runIfWaitingForDebugger", json::object(), session, nullptr);
  if (navigate) {
    send("Page.navigate", json{{"url", window.request.url}}, session, [](const Reply& reply) {
      if (!reply) report("cannot open the window's address: " + reply.error());
    });
  }
  const double width = window.request.inner_width;
  const double height = window.request.inner_height;
  if (width <= 0 || height <= 0) return;
  // The size follows while the page loads; it is not worth holding the page for.
  send("Browser.getWindowForTarget", json{{"targetId", window.target_id}}, "",
       [this, width, height](const Reply& frame) {
         if (!frame) {
           report("cannot set the window's content size: " + frame.error());
           return;
         }
         const auto window_id = frame->find("windowId");
         const json size{{"windowId", window_id != frame->end() && window_id->is_number_integer()
                                          ? window_id->get<int64_t>()
                                          : 0},
                         {"width", std::lround(width)},
                         {"height", std::lround(height)}};
         send("Browser.setContentsSize", size, "", [](const Reply& sized) {
           // The window works at another size; say so and go on.
           if (!sized) report("cannot set the window's content size: " + sized.error());
         });
       });
}

void ChromiumBrowser::close_window(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  send("Target.closeTarget", json{{"targetId", found->second.target_id}}, "", nullptr);
}

void ChromiumBrowser::reap_launchers() {
  // An ended launcher is forgotten, except the one that a window build is waiting on.
  for (auto entry = launchers_.begin(); entry != launchers_.end();) {
    if (!entry->second) entry->second = child_ended(entry->first);
    if (entry->second && entry->first != handing_) {
      entry = launchers_.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace engine
