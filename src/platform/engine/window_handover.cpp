// Opening an app window on the warm browser: the hand-over, claiming its page, its set-up.
#include "platform/engine/chromium_browser.hpp"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "platform/engine/browser_parts.hpp"
#include "platform/engine/child_process.hpp"
#include "platform/engine/engine_report.hpp"
#include "platform/engine/singleton_handoff.hpp"
#include "platform/engine/x11_hints.hpp"

namespace engine {
using namespace detail;

std::expected<int, std::string> ChromiumBrowser::open_window(WindowRequest request) {
  if (!alive_) return std::unexpected(kGone);
  const bool hints = hints_wanted_ && (request.min_width > 0 || request.min_height > 0);
  std::vector<unsigned long> before;
  if (hints) before = chromium_windows(pid_);

  // Straight to the running browser's singleton socket; a second Chromium start does the
  // same, only slower, and is what is left when the socket cannot be reached.
  const std::vector<std::string> argv = window_arguments(launch_, request.url);
  auto handed = hand_to_running_browser(launch_.profile_dir, argv);
  pid_t handing = -1;
  if (handed) {
    handoff_fd_ = *handed;
  } else {
    SpawnSpec spec;
    spec.argv = argv;
    spec.output_fd = output_fd_;
    auto launcher = spawn_child(spec);
    if (!launcher) {
      return std::unexpected("cannot hand the window to the browser: " + launcher.error());
    }
    launchers_[*launcher] = std::nullopt;
    handing = *launcher;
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
    if (!alive_) return std::unexpected(kGone);
    if (!refused.empty()) {
      return std::unexpected("the browser did not take the window: " + launch_.executable +
                             " --app ended with " + refused);
    }
    return std::unexpected("the browser opened no window for " + request.url + " within " +
                           std::to_string(kWindowTimeout.count() / 1000) + " s");
  }
  const Attached attached = *claimed_;
  claimed_.reset();
  void* const window_user = request.user;

  const int id = ++next_window_;
  Window& window = windows_[id];
  window.id = id;
  window.target_id = attached.target_id;
  window.session_id = attached.session_id;
  window.request = std::move(request);
  window.hints_pending = hints;
  window.windows_before = std::move(before);

  auto enabled = call("Page.enable", json::object(), attached.session_id, kCommandTimeout);
  if (!enabled) {
    const std::string reason = enabled.error();
    // Closed by the user while it was being set up: a window all the same, whose end is
    // already queued for the shell.
    if (alive_ && !windows_.contains(id)) return id;
    forget_notices(window_user);
    windows_.erase(id);
    send("Target.closeTarget", json{{"targetId", attached.target_id}}, "", nullptr);
    return std::unexpected(alive_ ? "the browser window does not answer: " + reason
                                  : std::string(kGone));
  }
  const double width = windows_[id].request.inner_width;
  const double height = windows_[id].request.inner_height;
  if (width > 0 && height > 0) {
    auto frame = call("Browser.getWindowForTarget", json{{"targetId", attached.target_id}}, "",
                      kCommandTimeout);
    Reply sized = frame;
    if (frame) {
      const auto window_id = frame->find("windowId");
      const json size{{"windowId", window_id != frame->end() && window_id->is_number_integer()
                                       ? window_id->get<int64_t>()
                                       : 0},
                      {"width", std::lround(width)},
                      {"height", std::lround(height)}};
      sized = call("Browser.setContentsSize", size, "", kCommandTimeout);
    }
    // The window works at another size; say so and go on.
    if (!sized) report("cannot set the window's content size: " + sized.error());
  }
  send("Runtime.runIfWaitingForDebugger", json::object(), attached.session_id, nullptr);
  const json ready{{"expression", kReadyProbe}, {"returnByValue", true}};
  send("Runtime.evaluate", ready, attached.session_id, [this, id](const Reply& reply) {
    const auto found = windows_.find(id);
    if (!reply || found == windows_.end() || found->second.load_seen) return;
    const json value = reply->value("result", json::object()).value("value", json());
    if (value.is_array() && value.size() == 2 && value[0] == "complete" &&
        value[1] != "about:blank") {
      found->second.load_seen = true;
      check_load(id);
    }
  });
  if (!windows_.contains(id) && !alive_) {
    // The caller never learns of this window, so nothing may call back about it.
    forget_notices(window_user);
    return std::unexpected(kGone);
  }
  return id;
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
