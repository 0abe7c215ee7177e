#include "platform/engine/chromium_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/engine/child_process.hpp"
#include "platform/engine/engine_report.hpp"
#include "platform/engine/singleton_handoff.hpp"
#include "platform/engine/x11_hints.hpp"

namespace engine {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSendTimeout{5000};
constexpr milliseconds kWindowTimeout{15000};
constexpr milliseconds kCommandTimeout{15000};
constexpr const char* kGone = "the browser engine is no longer running";

// The main document's HTTP status (a data: address counts as 200) and the page's size
// at this moment, for the minimum-size hints.
constexpr const char* kLoadProbe =
    "(() => { const n = performance.getEntriesByType('navigation')[0];"
    " return [n ? n.responseStatus : 0, innerWidth, innerHeight, devicePixelRatio]; })()";

// A page whose first load ended before the session listened to it.
constexpr const char* kReadyProbe = "[document.readyState, location.href]";

std::string last_line_of(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t from = size > 4096 ? size - 4096 : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  const ssize_t got = pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const size_t start = tail.rfind('\n');
  return start == std::string::npos ? tail : tail.substr(start + 1);
}

std::string string_field(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_wayland(const std::vector<std::string>& switches) {
  for (const auto& entry : switches) {
    if (entry == "--ozone-platform=wayland") return true;
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<ChromiumBrowser>, std::string> ChromiumBrowser::start(
    const BrowserLaunch& launch, const std::string& output_path, milliseconds answer_timeout) {
  const int output_fd =
      open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (output_fd < 0) {
    return std::unexpected("cannot open " + output_path + ": " + std::strerror(errno));
  }
  int commands[2], events[2];
  if (pipe2(commands, O_CLOEXEC) != 0) {
    ::close(output_fd);
    return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  if (pipe2(events, O_CLOEXEC) != 0) {
    ::close(output_fd);
    ::close(commands[0]);
    ::close(commands[1]);
    return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  SpawnSpec spec;
  spec.argv = browser_arguments(launch);
  spec.output_fd = output_fd;
  spec.command_fd = commands[0];
  spec.event_fd = events[1];
  auto pid = spawn_child(spec);
  ::close(commands[0]);
  ::close(events[1]);
  if (!pid) {
    ::close(commands[1]);
    ::close(events[0]);
    ::close(output_fd);
    return std::unexpected(pid.error());
  }
  std::unique_ptr<ChromiumBrowser> browser(new ChromiumBrowser(
      *pid, std::make_unique<DevtoolsPipe>(commands[1], events[0]), launch, output_fd));

  auto version = browser->call("Browser.getVersion", json::object(), "", answer_timeout);
  std::string failure;
  if (!version) {
    const std::string said = last_line_of(output_path);
    if (!browser->alive_) {
      failure = "it ended at once (" + browser->end_reason_ + ")";
    } else {
      failure = "it did not answer on its DevTools pipe within " +
                std::to_string(answer_timeout.count() / 1000) + " s (" + version.error() + ")";
    }
    if (!said.empty()) failure += "; its last words: " + said;
    failure += "; its output is in " + output_path;
  } else {
    // Every page gets a session before it runs, so the window builds can find theirs.
    const json discover{{"discover", true}};
    const json attach{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
    Reply set = browser->call("Target.setDiscoverTargets", discover, "", kCommandTimeout);
    if (set) set = browser->call("Target.setAutoAttach", attach, "", kCommandTimeout);
    if (!set) failure = "the browser refused to report its pages: " + set.error();
  }
  if (!failure.empty()) {
    browser->close(milliseconds(0));
    return std::unexpected(failure);
  }
  browser->started_ = true;
  browser->output_path_ = output_path;
  return browser;
}

ChromiumBrowser::ChromiumBrowser(pid_t pid, std::unique_ptr<DevtoolsPipe> pipe,
                                 BrowserLaunch launch, int output_fd)
    : pid_(pid),
      pipe_(std::move(pipe)),
      launch_(std::move(launch)),
      output_fd_(output_fd),
      hints_wanted_(!is_wayland(launch_.switches) && x11_available()) {}

ChromiumBrowser::~ChromiumBrowser() {
  close(milliseconds(2000));
  if (output_fd_ >= 0) ::close(output_fd_);
}

int ChromiumBrowser::wait_fd() const {
  return alive_ && pipe_ ? pipe_->read_fd() : -1;
}

int ChromiumBrowser::send(const std::string& method, json params, const std::string& session,
                          std::function<void(const Reply&)> then) {
  const int id = ++next_command_;
  if (!alive_) {
    if (then) then(std::unexpected(kGone));
    return id;
  }
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  if (then) pending_[id] = std::move(then);
  auto sent =
      pipe_->send(message.dump(-1, ' ', false, json::error_handler_t::replace), kSendTimeout);
  if (!sent) gone(sent.error());
  return id;
}

ChromiumBrowser::Reply ChromiumBrowser::call(const std::string& method, json params,
                                             const std::string& session, milliseconds timeout) {
  const int id = ++next_command_;
  if (!alive_) return std::unexpected(kGone);
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  awaited_.insert(id);
  auto sent =
      pipe_->send(message.dump(-1, ' ', false, json::error_handler_t::replace), kSendTimeout);
  if (!sent) gone(sent.error());
  wait_until([&] { return answered_.contains(id); }, Clock::now() + timeout);
  awaited_.erase(id);
  const auto found = answered_.find(id);
  if (found == answered_.end()) {
    if (!alive_) return std::unexpected(kGone);
    return std::unexpected(method + " had no answer within " +
                           std::to_string(timeout.count() / 1000) + " s");
  }
  Reply reply = std::move(found->second);
  answered_.erase(found);
  return reply;
}

bool ChromiumBrowser::wait_until(const std::function<bool()>& done, Clock::time_point end) {
  for (;;) {
    if (done()) return true;
    if (!alive_) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    // Short slices: a window's launcher ending is noticed between them.
    pollfd ready{pipe_->read_fd(), POLLIN, 0};
    poll(&ready, 1, static_cast<int>(std::min<long>(left, 50)) + 1);
    pump();
  }
}

void ChromiumBrowser::pump() {
  if (!alive_) {
    reap_launchers();
    return;
  }
  auto messages = pipe_->receive();
  if (messages) {
    for (const auto& message : *messages) {
      handle(message);
      if (!alive_) break;
    }
  }
  reap_launchers();
  if (!alive_) return;
  if (!messages) {
    gone(messages.error());
  } else if (child_ended(pid_, true)) {
    gone("it ended");
  }
}

void ChromiumBrowser::idle() {
  if (!launchers_.empty()) reap_launchers();
  // The closed pipe tells of the browser's end; this only guards against a helper that
  // kept the pipe open, so it can be rare.
  if (alive_ && ++idle_turns_ % 100 == 0 && child_ended(pid_, true)) gone("it ended");
}

void ChromiumBrowser::handle(const std::string& text) {
  // A message of an unexpected shape is dropped, not allowed to throw through C callers.
  try {
    dispatch(json::parse(text, nullptr, false));
  } catch (const json::exception& error) {
    report(std::string("dropped a browser message: ") + error.what());
  }
}

void ChromiumBrowser::dispatch(const json& message) {
  if (message.is_discarded() || !message.is_object()) return;
  const std::string session = string_field(message, "sessionId");
  const auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    Reply reply = json::object();
    const auto error = message.find("error");
    if (error != message.end()) {
      const std::string said = error->is_object() ? string_field(*error, "message") : std::string();
      reply = std::unexpected(said.empty() ? error->dump() : said);
    } else if (const auto result = message.find("result"); result != message.end()) {
      reply = *result;
    }
    const int number = id->get<int>();
    if (const auto waiting = pending_.find(number); waiting != pending_.end()) {
      auto then = std::move(waiting->second);
      pending_.erase(waiting);
      then(reply);
    } else if (awaited_.contains(number)) {
      answered_.insert_or_assign(number, std::move(reply));
    }
    return;
  }
  const std::string method = string_field(message, "method");
  const auto params = message.find("params");
  static const json none = json::object();
  handle_event(method, params != message.end() && params->is_object() ? *params : none, session);
}

void ChromiumBrowser::handle_event(const std::string& method, const json& params,
                                   const std::string& session) {
  if (method == "Page.loadEventFired") {
    if (Window* window = window_by_session(session)) {
      window->load_seen = true;
      check_load(window->id);
    }
  } else if (method == "Page.frameResized") {
    // The content area has taken a new size: the moment to measure what lies around it.
    Window* window = window_by_session(session);
    if (window && window->hints_pending) {
      const json probe{{"expression", kLoadProbe}, {"returnByValue", true}};
      send("Runtime.evaluate", probe, session, [this, id = window->id](const Reply& reply) {
        const auto found = windows_.find(id);
        if (!reply || found == windows_.end() || !found->second.hints_pending) return;
        const json value = reply->value("result", json::object()).value("value", json());
        if (value.is_array() && value.size() == 4) set_hints(found->second, value, false);
      });
    }
  } else if (method == "Target.attachedToTarget") {
    const std::string attached = string_field(params, "sessionId");
    const json info = params.value("targetInfo", json::object());
    // A new top-level page while a window is being built is that window; a popup names
    // its opener. Anything else is let go untouched.
    if (awaiting_window_ && !claimed_ && string_field(info, "type") == "page" &&
        !info.contains("openerId")) {
      claimed_ = Attached{attached, string_field(info, "targetId")};
      return;
    }
    if (params.value("waitingForDebugger", false)) {
      send("Runtime.runIfWaitingForDebugger", json::object(), attached, nullptr);
    }
    send("Target.detachFromTarget", json{{"sessionId", attached}}, "", nullptr);
  } else if (method == "Target.targetDestroyed") {
    if (Window* window = window_by_target(string_field(params, "targetId")))
      window_ended(window->id);
  } else if (method == "Target.detachedFromTarget") {
    if (Window* window = window_by_session(string_field(params, "sessionId"))) {
      window_ended(window->id);
    }
  }
}

void ChromiumBrowser::gone(const std::string& reason) {
  if (!alive_) return;
  alive_ = false;
  // A dying process closes its pipes a moment before its end can be seen; one that still
  // runs after that moment has failed us and is killed with its helpers.
  std::optional<std::string> ended;
  for (int wait = 0; wait < 100 && !(ended = child_ended(pid_, true)); ++wait) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  end_reason_ = ended ? *ended : reason + ", so it was killed";
  end_child(pid_, milliseconds(ended ? 0 : 1000));
  pid_ = -1;
  pipe_.reset();
  pending_.clear();
  if (started_) {
    report("the browser ended unexpectedly (" + end_reason_ + "); its output is in " +
           output_path_);
  }
  for (auto& [id, window] : windows_) {
    notices_.push_back(Notice{nullptr, window.request.on_destroyed, window.request.user, 0});
  }
  windows_.clear();
}

void ChromiumBrowser::window_ended(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  notices_.push_back(
      Notice{nullptr, found->second.request.on_destroyed, found->second.request.user, 0});
  windows_.erase(found);
}

void ChromiumBrowser::check_load(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  const json probe{{"expression", kLoadProbe}, {"returnByValue", true}};
  send("Runtime.evaluate", probe, found->second.session_id, [this, id](const Reply& reply) {
    int status = 0;
    json metrics;
    if (reply) {
      const json value = reply->value("result", json::object()).value("value", json());
      if (value.is_array() && value.size() == 4 && value[0].is_number()) {
        status = value[0].get<int>();
        metrics = value;
      }
    }
    loaded(id, status, metrics);
  });
}

void ChromiumBrowser::loaded(int id, int status, const json& metrics) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  Window& window = found->second;
  if (window.hints_pending && metrics.is_array()) set_hints(window, metrics, true);
  const Notice notice{window.request.on_load_end, nullptr, window.request.user, status};
  if (status < 200 || status > 299 || window.request.scripts.empty()) {
    notices_.push_back(notice);
    return;
  }
  // In order, in the main frame's own world; the load is reported once the last has run.
  const size_t count = window.request.scripts.size();
  for (size_t i = 0; i < count; ++i) {
    const json script{{"expression", window.request.scripts[i]}, {"returnByValue", false}};
    std::function<void(const Reply&)> then;
    if (i + 1 == count) {
      then = [this, id, notice](const Reply&) {
        if (windows_.contains(id)) notices_.push_back(notice);
      };
    }
    send("Runtime.evaluate", script, window.session_id, std::move(then));
  }
}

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

void ChromiumBrowser::forget_notices(void* user) {
  std::erase_if(notices_, [user](const Notice& notice) { return notice.user == user; });
}

void ChromiumBrowser::close_window(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  send("Target.closeTarget", json{{"targetId", found->second.target_id}}, "", nullptr);
}

std::deque<Notice> ChromiumBrowser::take_notices() {
  return std::exchange(notices_, {});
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

void ChromiumBrowser::close(milliseconds grace) {
  if (alive_) {
    alive_ = false;
    auto sent = pipe_->send(json{{"id", ++next_command_}, {"method", "Browser.close"}}.dump(),
                            milliseconds(500));
    end_reason_ = end_child(pid_, sent ? grace : milliseconds(0));
    pid_ = -1;
  }
  pipe_.reset();
  pending_.clear();
  windows_.clear();
  notices_.clear();
  for (auto& [pid, status] : launchers_) {
    if (!status) end_child(pid, milliseconds(0));
  }
  launchers_.clear();
}

ChromiumBrowser::Window* ChromiumBrowser::window_by_session(const std::string& session) {
  if (session.empty()) return nullptr;
  for (auto& [id, window] : windows_) {
    if (window.session_id == session) return &window;
  }
  return nullptr;
}

ChromiumBrowser::Window* ChromiumBrowser::window_by_target(const std::string& target) {
  if (target.empty()) return nullptr;
  for (auto& [id, window] : windows_) {
    if (window.target_id == target) return &window;
  }
  return nullptr;
}

}  // namespace engine
