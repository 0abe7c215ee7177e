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
#include "platform/engine/x11_windows.hpp"

namespace engine {

// What an app window is built from (copied out of mv_window_params_t).
struct WindowRequest {
  std::string url;
  std::string title;
  std::vector<unsigned long> icon;  // _NET_WM_ICON's cardinals; empty for none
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

  // Starts the browser with its output appended to `output_path`, without waiting for it
  // to answer: its first answer is awaited by the first window, up to `answer_timeout` from
  // now. Fails with the reason when the process cannot be started at all.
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
  // Why the browser ended on its own, for the shell's exit status; empty while it runs and
  // after an orderly close.
  const std::string& failure() const { return failure_; }
  // The descriptor of the X11 display connection; -1 where windows are not on X11.
  int x11_fd() const;

  // Handles every message that is ready without waiting, and the browser's end.
  void pump();
  // Handles the X events that are ready.
  void pump_x11();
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
    std::string main_frame_id;  // as the last main-frame commit named it
    bool hints_pending = false;
    int hint_tries = 0;  // loads measured before the content size had come
  };
  struct Attached {
    std::string session_id;
    std::string target_id;
  };

  ChromiumBrowser(pid_t pid, std::unique_ptr<DevtoolsPipe> pipe, BrowserLaunch launch,
                  int output_fd, std::string output_path);

  // Asks for the browser's first answer and for a session on every new page.
  void greet();
  // Waits for the first answer until its deadline; the reason when there is none.
  std::expected<void, std::string> await_ready();
  std::string gone_text() const;
  // The window's set-up once its page is claimed, none of it waited for.
  void set_up(Window& window, bool navigate);
  void track_commit(const nlohmann::json& params, const std::string& session);
  void measure_for_hints(int id, bool at_load);
  void watch_x11(Window& window);
  // Whether the browser puts its windows on an X11 display.
  bool windows_on_x11() const;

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
  void loaded(int id);
  // The load's report, after the initialisation scripts when its status is 2xx.
  void run_scripts(int id, int status);
  void set_hints(int id, const nlohmann::json& metrics, bool at_load);
  void reap_launchers();
  Window* window_by_session(const std::string& session);
  Window* window_by_target(const std::string& target);

  pid_t pid_;
  std::unique_ptr<DevtoolsPipe> pipe_;
  BrowserLaunch launch_;
  int output_fd_;
  bool alive_ = true;
  bool ready_ = false;   // the first answer and the page sessions are there
  std::string refused_;  // why the browser refused what the first window needs
  std::chrono::steady_clock::time_point ready_deadline_;
  std::string end_reason_;
  std::string failure_;
  std::string output_path_;
  std::unique_ptr<X11Windows> x11_;  // null where windows are not on X11
  bool x11_tried_ = false;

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
