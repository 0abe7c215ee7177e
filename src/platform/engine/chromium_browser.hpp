// The warm Chromium behind the engine: started once, driven over the DevTools pipe, closed
// at shutdown. Main thread only; callbacks are never made from here but handed out as
// notices for the engine's message loop to deliver.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/browser_command.hpp"
#include "platform/engine/devtools_pipe.hpp"

namespace engine {

// What an app window is built from (copied out of mv_window_params_t).
struct WindowRequest {
  std::string url;
  double inner_width = 0, inner_height = 0;
  double min_width = 0, min_height = 0;
  std::vector<std::string> scripts;
  void (*on_load_end)(void* user, int http_status) = nullptr;
  void (*on_destroyed)(void* user) = nullptr;
  void* user = nullptr;
};

// One callback due on the main thread: a load end (with its status) or a window's end.
struct Notice {
  void (*on_load_end)(void* user, int http_status) = nullptr;
  void (*on_destroyed)(void* user) = nullptr;
  void* user = nullptr;
  int http_status = 0;
};

class ChromiumBrowser {
 public:
  using Reply = std::expected<nlohmann::json, std::string>;

  // Starts the browser with its output appended to `output_path`, and waits until it
  // answers on the pipe; fails with the reason (the started process is ended and reaped).
  static std::expected<std::unique_ptr<ChromiumBrowser>, std::string> start(
      const BrowserLaunch& launch, const std::string& output_path,
      std::chrono::milliseconds answer_timeout);
  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // The descriptor to wait on for browser activity; -1 once the browser is gone.
  int wait_fd() const;
  bool running() const { return alive_; }
  // Why the browser is no longer running (empty while it runs).
  const std::string& end_reason() const { return end_reason_; }

  // Handles every message that is ready without waiting, and the browser's end.
  void pump();
  // The little to do when the pipe has been quiet: launchers that ended, now and then a
  // look at the browser itself.
  void idle();

  // Opens an app window on the request's address; its id, or why not.
  std::expected<int, std::string> open_window(WindowRequest request);
  // Asks the window to close; its end comes later as a notice.
  void close_window(int id);

  // The notices gathered so far, oldest first; the list is left empty.
  std::deque<Notice> take_notices();
  bool has_notices() const { return !notices_.empty(); }

  // Closes the browser (Browser.close, then SIGKILL after the grace) and reaps it, and
  // the window launchers with it. No notices follow.
  void close(std::chrono::milliseconds grace);

 private:
  struct Window {
    int id = 0;
    std::string target_id;
    std::string session_id;
    WindowRequest request;
    bool load_seen = false;
    bool hints_pending = false;
    int hint_tries = 0;  // loads measured before the content size had come
    std::vector<unsigned long> windows_before;
  };
  struct Attached {
    std::string session_id;
    std::string target_id;
  };

  ChromiumBrowser(pid_t pid, std::unique_ptr<DevtoolsPipe> pipe, BrowserLaunch launch,
                  int output_fd);

  int send(const std::string& method, nlohmann::json params, const std::string& session,
           std::function<void(const Reply&)> then);
  Reply call(const std::string& method, nlohmann::json params, const std::string& session,
             std::chrono::milliseconds timeout);
  bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point end);
  void handle(const std::string& text);
  void dispatch(const nlohmann::json& message);
  void handle_event(const std::string& method, const nlohmann::json& params,
                    const std::string& session);
  void gone(const std::string& reason);
  void window_ended(int id);
  // Drops what was gathered for a window that its caller never learns of.
  void forget_notices(void* user);
  void check_load(int id);
  void loaded(int id, int status, const nlohmann::json& metrics);
  void set_hints(Window& window, const nlohmann::json& metrics, bool at_load);
  void reap_launchers();
  Window* window_by_session(const std::string& session);
  Window* window_by_target(const std::string& target);

  pid_t pid_;
  std::unique_ptr<DevtoolsPipe> pipe_;
  BrowserLaunch launch_;
  int output_fd_;
  bool alive_ = true;
  bool started_ = false;  // answered once: an end from now on is unexpected
  std::string end_reason_;
  std::string output_path_;
  bool hints_wanted_;

  int next_command_ = 0;
  std::map<int, std::function<void(const Reply&)>> pending_;
  std::set<int> awaited_;
  std::map<int, Reply> answered_;

  int next_window_ = 0;
  std::map<int, Window> windows_;
  std::deque<Notice> notices_;
  bool awaiting_window_ = false;
  std::optional<Attached> claimed_;
  std::map<pid_t, std::optional<std::string>> launchers_;  // pid, its end once seen
  pid_t handing_ = -1;
  int handoff_fd_ = -1;  // the singleton socket while a window is being handed over
  unsigned idle_turns_ = 0;
};

}  // namespace engine
