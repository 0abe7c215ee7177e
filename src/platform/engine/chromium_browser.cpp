// The warm browser process and its DevTools session: start, commands and answers, events,
// its end.
#include "platform/engine/chromium_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/engine/browser_parts.hpp"
#include "platform/engine/child_process.hpp"
#include "platform/engine/engine_report.hpp"

namespace engine {
using namespace detail;

namespace {

// Reads only the last 4096 bytes, so a 10000-byte log is read from offset 5904 and a longer line
// loses its beginning. Trailing line breaks go first: "a\nb\n\n" gives "b". A file that cannot be
// opened gives an empty string.
std::string last_line_of(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t from = size > 4096 ? size - 4096 : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  const ssize_t got = pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  // A short read trims the buffer to what came, and a failed one (-1) empties it, so no padding
  // zeros reach the message.
  tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const size_t start = tail.rfind('\n');
  return start == std::string::npos ? tail : tail.substr(start + 1);
}

}  // namespace

std::expected<std::unique_ptr<ChromiumBrowser>, std::string> ChromiumBrowser::start(
    const BrowserLaunch& launch, const std::string& output_path, milliseconds answer_timeout) {
  // Truncating drops an earlier run's output. Append mode puts each write at the end of the file,
  // so the processes sharing it do not overwrite one another.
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
  spec.env = browser_environment(launch);
  spec.output_fd = output_fd;
  spec.command_fd = commands[0];
  spec.event_fd = events[1];
  // The child reads commands on descriptor 3 and writes events on 4. Our copies of its two ends
  // are closed right after, whatever the outcome: while we held the events' write end, its read
  // end would never report the browser's end.
  auto pid = spawn_child(spec);
  ::close(commands[0]);
  ::close(events[1]);
  if (!pid) {
    ::close(commands[1]);
    ::close(events[0]);
    ::close(output_fd);
    return std::unexpected(pid.error());
  }
  // From here the object owns the process, both remaining pipe ends and the output file. The
  // constructor is private, which rules out std::make_unique.
  std::unique_ptr<ChromiumBrowser> browser(
      new ChromiumBrowser(*pid, std::make_unique<DevtoolsPipe>(commands[1], events[0]), launch,
                          output_fd, output_path));
  // The time runs from the start, not from the first window: with 30 s allowed and a window asked
  // for after 10 s, 20 s are left.
  browser->ready_deadline_ = Clock::now() + answer_timeout;
  browser->greet();
  return browser;
}

ChromiumBrowser::ChromiumBrowser(pid_t pid, std::unique_ptr<DevtoolsPipe> pipe,
                                 BrowserLaunch launch, int output_fd, std::string output_path)
    : pid_(pid),
      pipe_(std::move(pipe)),
      launch_(std::move(launch)),
      output_fd_(output_fd),
      output_path_(std::move(output_path)) {}

ChromiumBrowser::~ChromiumBrowser() {
  // Inside this class a plain close is the member function, hence ::close for descriptors. After
  // an earlier orderly close this call finds nothing left to end.
  close(milliseconds(2000));
  if (output_fd_ >= 0) ::close(output_fd_);
}

void ChromiumBrowser::greet() {
  // Chromium reads the pipe once it is up and answers in order: the last answer means all
  // are in. Every page gets a session before it runs, so a window build finds its own.
  auto refused = [this](const Reply& reply) {
    // Shared by both requests below; the first refusal is kept, since a later one would hide it.
    if (!reply && refused_.empty())
      refused_ = "the browser refused to report its pages: " + reply.error();
  };
  send("Browser.getVersion", json::object(), "", nullptr);
  send("Target.setDiscoverTargets", json{{"discover", true}}, "", refused);
  // With "flatten", messages of every page session arrive on this one pipe, marked with a
  // sessionId, which is what dispatch reads. "waitForDebuggerOnStart" holds each new page until it
  // is told to run.
  const json attach{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  // Ready means answered, not agreed: a refusal sets it too, and await_ready tells the two apart
  // by refused_.
  send("Target.setAutoAttach", attach, "", [this, refused](const Reply& reply) {
    refused(reply);
    ready_ = true;
  });
}

std::expected<void, std::string> ChromiumBrowser::await_ready() {
  // What happened while the loop stood still (the servers' boot): answers, or the end.
  pump();
  if (!ready_) wait_until([this] { return ready_; }, ready_deadline_);
  // An end comes after the answers it left behind: a browser that answered and then died
  // gets no window.
  if (!alive_) return std::unexpected(gone_text());
  if (!refused_.empty()) return std::unexpected(refused_);
  if (ready_) return {};
  // Read before gone, so that the reason already carries the last words; gone adds them only for a
  // browser that ended by itself.
  const std::string said = last_line_of(output_path_);
  std::string failure = "the browser did not answer on its DevTools pipe in time";
  if (!said.empty()) failure += "; its last words: " + said;
  failure += "; its output is in " + output_path_;
  gone(failure);
  return std::unexpected("the browser engine is not running: " + failure);
}

std::string ChromiumBrowser::gone_text() const {
  if (failure_.empty()) return kGone;
  return std::string(kGone) + ": " + failure_;
}

int ChromiumBrowser::x11_fd() const {
  return x11_ ? x11_->fd() : -1;
}

int ChromiumBrowser::wait_fd() const {
  return alive_ && pipe_ ? pipe_->read_fd() : -1;
}

// Returns without waiting for the answer. With the browser already gone, `then` runs with the
// error before this returns; if the browser goes later, gone discards `then` uncalled.
int ChromiumBrowser::send(const std::string& method, json params, const std::string& session,
                          std::function<void(const Reply&)> then) {
  const int id = ++next_command_;
  if (!alive_) {
    if (then) then(std::unexpected(kGone));
    return id;
  }
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // Registered before the write, so that a failed write, which leads to gone, clears it with the
  // rest.
  if (then) pending_[id] = std::move(then);
  // The replace handler swaps invalid UTF-8 for the replacement character; the default one would
  // throw on it.
  auto sent =
      pipe_->send(message.dump(-1, ' ', false, json::error_handler_t::replace), kSendTimeout);
  if (!sent) gone(sent.error());
  return id;
}

// Blocks for the answer but keeps handling other messages meanwhile, so events and callbacks run
// inside this call. A window can end during it: look it up by id again afterwards instead of
// keeping a pointer.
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
  // An answer arriving after the timeout is in neither pending_ nor awaited_, so dispatch drops it
  // and answered_ does not grow.
  awaited_.erase(id);
  // Looked for before alive_ is checked: an answer that arrived just before the browser's end
  // still counts.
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
    // Rounded down to whole milliseconds, so less than one left counts as time up. The extra one
    // in the poll makes up for the rounding: 3.9 ms left polls for 4, and 200 ms left for 51.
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
  // Messages are handled before the browser's end is looked at, so answers it left behind still
  // reach their callers. Handling one may itself lead to gone, which resets the pipe, hence the
  // checks of alive_ below.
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

void ChromiumBrowser::pump_x11() {
  if (x11_) x11_->process();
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
    // Parsing does not throw here; bad text becomes a discarded value that dispatch ignores. The
    // catch is for valid JSON with a wrong type inside, such as a text where "waitingForDebugger"
    // should be a boolean.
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
    // An answer with neither "error" nor "result" counts as success with an empty object. An error
    // gives its "message" text, or the whole error as JSON when it has none.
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
      // Taken out of the map before it runs, because it may send further commands or end in gone,
      // and both change pending_.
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
  if (method == "Page.frameNavigated") {
    track_commit(params, session);
  } else if (method == "Page.loadEventFired") {
    if (Window* window = window_by_session(session)) loaded(window->id);
  } else if (method == "Page.frameResized") {
    // The content area has taken a new size: the moment to measure what lies around it.
    Window* window = window_by_session(session);
    if (window && window->hints_pending) measure_for_hints(window->id, false);
  } else if (method == "Target.attachedToTarget") {
    // The new page's session is named in the parameters; the `session` argument is the one the
    // event came through.
    const std::string attached = string_field(params, "sessionId");
    const json info = params.value("targetInfo", json::object());
    // A new top-level page while a window is being built is that window; a popup names
    // its opener. Anything else is let go untouched.
    if (awaiting_window_ && !claimed_ && string_field(info, "type") == "page" &&
        !info.contains("openerId")) {
      // Left attached and not told to run, so it stays held for the window being built. A second
      // page finds claimed_ set and is let go below.
      claimed_ = Attached{attached, string_field(info, "targetId")};
      return;
    }
    if (params.value("waitingForDebugger", false)) {
      // Must precede the detach, as the command travels through the session that the detach ends.
      send("Runtime.runIfWaitingForDebugger", json::object(), attached, nullptr);
    }
    send("Target.detachFromTarget", json{{"sessionId", attached}}, "", nullptr);
  } else if (method == "Target.targetDestroyed") {
    // One closing window can bring both this event and the detach below; window_ended erases the
    // window the first time and ignores the second.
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
  // Cleared first, so that a nested call returns at once and later sends fail instead of using the
  // pipe.
  alive_ = false;
  // A dying process closes its pipes a moment before its end can be seen; one that still
  // runs after that moment has failed us and is killed with its helpers.
  std::optional<std::string> ended;
  // Waits about half a second at most (100 times 5 ms). The child is not reaped here: its pid must
  // stay taken until end_child has killed its process group.
  for (int wait = 0; wait < 100 && !(ended = child_ended(pid_, true)); ++wait) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // For a browser that ended by itself this is its status, such as "exit status 1"; otherwise it
  // is the given reason with the kill added.
  end_reason_ = ended ? *ended : reason + ", so it was killed";
  end_child(pid_, milliseconds(ended ? 0 : 1000));
  pid_ = -1;
  pipe_.reset();
  pending_.clear();
  failure_ = "the browser ended unexpectedly (" + end_reason_ + ")";
  const std::string said = last_line_of(output_path_);
  if (ended && !said.empty()) failure_ += "; its last words: " + said;
  report(failure_ + "; its output is in " + output_path_);
  for (auto& [id, window] : windows_) {
    if (x11_) x11_->forget(id);
    // Every open window still gets its end reported, as a notice queued before the windows are
    // dropped.
    notices_.push_back(Notice{nullptr, window.request.on_destroyed, window.request.user, 0});
  }
  windows_.clear();
}

void ChromiumBrowser::window_ended(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  // Only a window of the browser's own is touched; one that never showed as such is left
  // alone, and said so once.
  if (x11_ && x11_->forget(id)) {
    report("no X11 window of the browser matched window " + std::to_string(id) +
           "; its title, icon and minimum size stayed Chromium's");
  }
  // The callback and its user pointer are copied out before the erase destroys the request.
  notices_.push_back(
      Notice{nullptr, found->second.request.on_destroyed, found->second.request.user, 0});
  windows_.erase(found);
}

std::deque<Notice> ChromiumBrowser::take_notices() {
  // The list is swapped for an empty one, so notices added while the caller delivers these wait
  // for the next call.
  return std::exchange(notices_, {});
}

void ChromiumBrowser::close(milliseconds grace) {
  if (alive_) {
    // Cleared without going through gone, so failure_ stays empty and the end counts as orderly.
    alive_ = false;
    auto sent = pipe_->send(json{{"id", ++next_command_}, {"method", "Browser.close"}}.dump(),
                            milliseconds(500));
    // If the request could not be sent, the browser will not end by itself, so no grace is given.
    end_reason_ = end_child(pid_, sent ? grace : milliseconds(0));
    pid_ = -1;
  }
  pipe_.reset();
  pending_.clear();
  windows_.clear();
  notices_.clear();
  for (auto& [pid, status] : launchers_) {
    // A launcher with a recorded end is skipped; one still running is killed without grace.
    if (!status) end_child(pid, milliseconds(0));
  }
  launchers_.clear();
}

ChromiumBrowser::Window* ChromiumBrowser::window_by_session(const std::string& session) {
  // A window without a session yet has an empty id too and would wrongly match browser-level
  // events.
  if (session.empty()) return nullptr;
  for (auto& [id, window] : windows_) {
    if (window.session_id == session) return &window;
  }
  return nullptr;
}

ChromiumBrowser::Window* ChromiumBrowser::window_by_target(const std::string& target) {
  // As with sessions, an event without a target id must not match a window whose own is still
  // empty.
  if (target.empty()) return nullptr;
  for (auto& [id, window] : windows_) {
    if (window.target_id == target) return &window;
  }
  return nullptr;
}

}  // namespace engine
