// The engine's exported C functions: argument checks and reference handling here, the
// work in the Chromium backend.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/browser_command.hpp"
#include "platform/engine/browser_metrics.hpp"
#include "platform/engine/child_process.hpp"
#include "platform/engine/chromium_browser.hpp"
#include "platform/engine/chromium_executable.hpp"
#include "platform/engine/engine.h"
#include "platform/engine/engine_report.hpp"
#include "platform/engine/profile_lock.hpp"
#include "platform/engine/strings_internal.hpp"
#include "platform/engine/task_queue.hpp"
#include "platform/engine/x11_windows.hpp"

namespace {

using engine::ChromiumBrowser;
using std::chrono::milliseconds;

constexpr milliseconds kAnswerTimeout{20000};
constexpr milliseconds kShutdownGrace{2000};
// How long a unit of work with nothing to do waits for the browser or a posted task. After
// a while without any, the wait grows: each wake-up of an idle shell costs CPU too.
constexpr int kIdleSliceMs = 10;
// Reached after 200 turns in a row without activity, about two seconds at 10 ms each; one busy
// turn resets the count and brings the short slice back.
constexpr int kQuietSliceMs = 25;
constexpr int kQuietAfterTurns = 200;
constexpr const char* kChromiumSetting = "MERVANE_CHROMIUM";

// One per process. While `running` is true, `browser` and `tasks` are set; start_engine fills them
// before raising the flag and cef_shutdown lowers it before taking them down. The queue is shared
// because task runners hold it too.
struct Engine {
  bool running = false;
  std::thread::id main_thread;
  std::shared_ptr<engine::TaskQueue> tasks;
  std::unique_ptr<ChromiumBrowser> browser;
  std::optional<engine::ProfileLock> lock;
  // Holds the reference that cef_initialize took from its caller, given up in cef_shutdown.
  cef_app_t* app = nullptr;
  // Set until the first unit of work has told the handler that the context is up.
  cef_browser_process_handler_t* starting = nullptr;
  int quiet_turns = 0;
  // Why the browser ended on its own; kept past cef_shutdown for the shell's exit status.
  std::string failure;
};

Engine& engine_state() {
  static Engine state;
  return state;
}

// False on every thread while the engine is not running, so a function that returns early on false
// may use `browser` and `tasks` without a null check.
bool on_main_thread() {
  const Engine& state = engine_state();
  return state.running && state.main_thread == std::this_thread::get_id();
}

// Gives up one reference of any struct with a `base` member; a null object or a null release
// function is passed over, so callers need no test.
template <typename T>
void release(T* object) {
  if (object && object->base.release) object->base.release(&object->base);
}

// A command line object filled from the main arguments; null when none can be made.
cef_command_line_t* command_line_of(const cef_main_args_t* args) {
  cef_command_line_t* line = cef_command_line_create();
  if (!line) return nullptr;
  if (args && args->argc > 0 && args->argv) {
    line->init_from_argv(line, args->argc, args->argv);
  } else {
    // An empty program name keeps argument zero present, which switches_of relies on when it skips
    // the first entry.
    const char* const none[] = {""};
    line->init_from_argv(line, 1, none);
  }
  return line;
}

// Owns a UTF-16 copy of the text for the length of a call. Copying is deleted because two
// destructors would clear the same buffer.
struct EngineText {
  cef_string_t value{};
  explicit EngineText(std::string_view text) {
    engine::assign(&value, engine::utf8_to_utf16_lossy(text));
  }
  ~EngineText() { cef_string_utf16_clear(&value); }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;
};

// Takes ownership of the engine string: the text is copied out before the string is freed.
std::string take_text(cef_string_userfree_t text) {
  std::string result = engine::text_of(text);
  if (text) cef_string_userfree_utf16_free(text);
  return result;
}

// The process type ("renderer", ...), or nothing in the browser process.
std::optional<std::string> process_type(cef_command_line_t* line) {
  const EngineText name("type");
  if (!line->has_switch(line, &name.value)) return std::nullopt;
  return take_text(line->get_switch_value(line, &name.value));
}

// The application's chance to change a process's command line; the callee gets a
// reference of its own.
void apply_app(cef_app_t* app, const std::optional<std::string>& type, cef_command_line_t* line) {
  if (!app || !app->on_before_command_line_processing) return;
  const EngineText type_text(type.value_or(""));
  // This reference is the one the callee releases; the caller's own stays valid, so it can still
  // read the changed line afterwards and release it itself.
  line->base.add_ref(&line->base);
  // A null type, not an empty one, tells the application that this is the browser process.
  app->on_before_command_line_processing(app, type ? &type_text.value : nullptr, line);
}

std::vector<std::string> list_of(cef_command_line_t* line,
                                 void (*get)(cef_command_line_t*, cef_string_list_t)) {
  std::vector<std::string> items;
  cef_string_list_t list = cef_string_list_alloc();
  if (!list) return items;
  get(line, list);
  const size_t count = cef_string_list_size(list);
  for (size_t i = 0; i < count; ++i) {
    cef_string_t item{};
    if (cef_string_list_value(list, i, &item)) items.push_back(engine::text_of(&item));
    // The list hands out a copy of each entry, so every turn has to clear its own.
    cef_string_utf16_clear(&item);
  }
  cef_string_list_free(list);
  return items;
}

// The switches only: argument zero is the shell itself, and a plain argument would be
// opened by Chromium as a page.
std::vector<std::string> switches_of(cef_command_line_t* line) {
  std::vector<std::string> argv = list_of(line, line->get_argv);
  const size_t arguments = list_of(line, line->get_arguments).size();
  // With fewer entries than the program plus the plain arguments, the range below would end before
  // it begins.
  if (argv.size() < 1 + arguments) return {};
  size_t end = argv.size() - arguments;
  // The separator must go too, or switches added later would count as plain arguments. Example:
  // shell, --a, --b=1, --, page has five entries and one argument; end is 4, entry 3 is "--", end
  // becomes 3, and --a and --b=1 are returned.
  if (end > 1 && arguments > 0 && argv[end - 1] == "--") --end;
  return std::vector<std::string>(argv.begin() + 1, argv.begin() + static_cast<long>(end));
}

// "/a/b.log" gives "/a", "/b.log" gives "/" and a bare "b.log" gives ".".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

// Nothing is stored in the shared state until the browser has started, so each early return leaves
// the state as it was and drops the local lock. On failure the reference to `app` is still the
// caller's to release; on success the state keeps it.
std::expected<void, std::string> start_engine(const cef_main_args_t* args,
                                              const cef_settings_t* settings, cef_app_t* app) {
  Engine& state = engine_state();
  // The debugging port is the last field read here, so a caller's struct may end right after it.
  constexpr size_t needed = offsetof(cef_settings_t, remote_debugging_port) + sizeof(int);
  if (!settings || settings->size < needed) {
    return std::unexpected("the engine settings are missing or too short");
  }
  const std::string profile = engine::text_of(&settings->cache_path);
  const std::string log_file = engine::text_of(&settings->log_file);
  engine::set_report_log(log_file);
  // Without a profile folder of its own Chromium would use the user's everyday profile.
  if (profile.empty()) return std::unexpected("no profile folder (cache_path) is set");

  // Taken before the metrics files are removed and the browser is started, since both touch a
  // folder that another instance could be using.
  auto lock = engine::ProfileLock::acquire(profile);
  if (!lock) return std::unexpected(lock.error());

  engine::BrowserLaunch launch;
  cef_command_line_t* line = command_line_of(args);
  if (!line) return std::unexpected("cannot make a command line");
  apply_app(app, std::nullopt, line);
  launch.switches = switches_of(line);
  release(line);
  if (settings->remote_debugging_port > 0) {
    launch.switches.push_back("--remote-debugging-port=" +
                              std::to_string(settings->remote_debugging_port));
  }

  auto executable = engine::find_chromium(kChromiumSetting);
  if (!executable) return std::unexpected("cannot start the browser: " + executable.error());
  launch.executable = *executable;
  launch.profile_dir = profile;
  launch.log_file = log_file;
  launch.log_severity = settings->log_severity;
  launch.as_root = geteuid() == 0;
  if (const std::string address = engine::unbindable_debugging_address(launch); !address.empty()) {
    engine::report("the debugging endpoint stays on 127.0.0.1: Chromium cannot bind it to " +
                   address);
  }
  // Ours alone while the lock is held: the last runs' metrics files go before they pile up.
  engine::remove_browser_metrics(profile);

  // A log file "/a/shell.log" puts the browser's output in "/a/chromium.out"; without a log file
  // it goes into the profile folder.
  const std::string output = join(log_file.empty() ? profile : folder_of(log_file), "chromium.out");
  auto browser = ChromiumBrowser::start(launch, output, kAnswerTimeout);
  if (!browser) {
    return std::unexpected("cannot start the browser " + launch.executable + ": " +
                           browser.error());
  }

  // A reason left from an earlier run would otherwise be reported by mv_engine_failure after this
  // one.
  state.failure.clear();
  state.main_thread = std::this_thread::get_id();
  state.tasks = std::make_shared<engine::TaskQueue>(state.main_thread);
  state.browser = std::move(*browser);
  state.lock = std::move(*lock);
  state.app = app;
  // The handler comes with a reference of its own, released after the first unit of work or, if
  // none ran, in cef_shutdown.
  state.starting =
      app && app->get_browser_process_handler ? app->get_browser_process_handler(app) : nullptr;
  state.running = true;
  return {};
}

void deliver(const std::deque<engine::Notice>& notices) {
  Engine& state = engine_state();
  for (const engine::Notice& notice : notices) {
    // A callback may have shut the engine down; the rest belong to windows that are gone.
    if (!state.running) return;
    if (notice.on_load_end) notice.on_load_end(notice.user, notice.http_status);
    if (notice.on_destroyed) notice.on_destroyed(notice.user);
  }
}

// Writes a terminated text of at most `size` bytes and does nothing without a buffer. Example:
// "aé" is three bytes; with a size of 3 the length starts at 2, the byte there is the second half
// of "é", so it drops to 1 and the result is "a".
void copy_error(const std::string& text, char* error, size_t size) {
  if (!error || size == 0) return;
  size_t length = std::min(text.size(), size - 1);
  // Never cut a UTF-8 sequence in two.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(error, text.data(), length);
  error[length] = '\0';
}

}  // namespace

extern "C" {

CEF_EXPORT const char* cef_api_hash(int /*version*/, int /*entry*/) {
  return "mervane-chromium-devtools-1";
}

CEF_EXPORT int cef_execute_process(const cef_main_args_t* args, cef_app_t* application,
                                   void* /*windows_sandbox_info*/) {
  cef_command_line_t* line = command_line_of(args);
  if (!line) {
    release(application);
    return -1;
  }
  // Read before the callback runs, because the callback may change the switches.
  const auto type = process_type(line);
  apply_app(application, type, line);
  release(line);
  release(application);
  // Chromium starts its own helpers; a helper of ours has nothing left to do.
  return type ? 0 : -1;
}

// Each path that returns 0 releases the application, and success keeps it until cef_shutdown. A
// second call while running fails without disturbing the running engine.
CEF_EXPORT int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings,
                              cef_app_t* application, void* /*windows_sandbox_info*/) {
  if (engine_state().running) {
    engine::report("the engine is already initialised");
    release(application);
    return 0;
  }
  auto started = start_engine(args, settings, application);
  if (!started) {
    engine::report(started.error());
    // Comes after the report, so that the reason still reaches the log file start_engine may have
    // set.
    engine::set_report_log("");
    release(application);
    return 0;
  }
  return 1;
}

// A turn waits if nothing is pending, lets the browser side catch up, then runs the context
// callback or at most one task, and last delivers notices. Those callbacks may call cef_shutdown,
// so `running` is tested again after each before the state is used.
CEF_EXPORT void cef_do_message_loop_work(void) {
  if (!on_main_thread()) return;
  Engine& state = engine_state();
  ChromiumBrowser& browser = *state.browser;
  const bool ready = state.starting || browser.has_notices() || !state.tasks->empty();
  bool browser_spoke = true;
  if (!ready) {
    pollfd activity[3] = {{browser.wait_fd(), POLLIN, 0},
                          {state.tasks->wake_fd(), POLLIN, 0},
                          {browser.x11_fd(), POLLIN, 0}};
    const int slice = state.quiet_turns >= kQuietAfterTurns ? kQuietSliceMs : kIdleSliceMs;
    const int woke = poll(activity, 3, slice);
    // Any event counts, including hang-up and error, so the end of the pipe also leads to pump.
    // When the wait was skipped the flag keeps its initial true, and a long run of queued tasks
    // cannot keep the browser's messages from being read.
    browser_spoke = activity[0].revents != 0;
    if (activity[2].revents != 0) browser.pump_x11();
    // A timeout and an interrupted poll both count as quiet turns.
    state.quiet_turns = woke > 0 ? 0 : state.quiet_turns + 1;
  } else {
    state.quiet_turns = 0;
  }
  // An idle shell turns this loop a hundred times a second: a quiet pipe costs no reads.
  if (ready) browser.pump_x11();
  if (browser_spoke) {
    browser.pump();
  } else {
    browser.idle();
  }
  // Cleared before the callback, so that a cef_shutdown inside it finds null and does not release
  // the handler a second time. Queued tasks wait for a later turn, after the context callback.
  if (cef_browser_process_handler_t* handler = std::exchange(state.starting, nullptr)) {
    if (handler->on_context_initialized) handler->on_context_initialized(handler);
    release(handler);
    if (!state.running) return;
  } else if (cef_task_t* task = state.tasks->pop()) {
    if (task->execute) task->execute(task);
    release(task);
    if (!state.running) return;
  }
  deliver(state.browser->take_notices());
}

// The order matters. `running` falls first, so calls back into the engine are turned away; the
// failure text is copied while the browser still exists; the lock goes after the browser is
// closed, so that no other instance gets the profile while it is in use. A second call returns at
// once.
CEF_EXPORT void cef_shutdown(void) {
  if (!on_main_thread()) return;
  Engine& state = engine_state();
  state.running = false;
  state.failure = state.browser->failure();
  state.browser->close(kShutdownGrace);
  state.browser.reset();
  // Task runners handed out earlier share the queue and may outlive this reset, so the queue is
  // closed and not merely dropped.
  state.tasks->close();
  state.tasks.reset();
  release(std::exchange(state.starting, nullptr));
  release(std::exchange(state.app, nullptr));
  state.lock.reset();
  engine::set_report_log("");
}

CEF_EXPORT cef_task_runner_t* cef_task_runner_get_for_current_thread(void) {
  if (!on_main_thread()) return nullptr;
  return engine::make_task_runner(engine_state().tasks);
}

// Checks the engine first and the thread second, though on_main_thread covers both, so that each
// case gets its own message.
CEF_EXPORT int mv_window_create(const mv_window_params_t* params, char* error, size_t error_size) {
  if (!engine_state().running) {
    copy_error("the browser engine is not running", error, error_size);
    return 0;
  }
  if (!on_main_thread()) {
    copy_error("windows are created on the main thread only", error, error_size);
    return 0;
  }
  if (!params || !params->url || !*params->url) {
    copy_error("the window has no address", error, error_size);
    return 0;
  }
  engine::WindowRequest request;
  request.url = params->url;
  if (params->title) request.title = params->title;
  request.icon = engine::x11_icon(params->icon_rgba, params->icon_width, params->icon_height);
  request.inner_width = params->inner_width;
  request.inner_height = params->inner_height;
  request.min_width = params->min_inner_width;
  request.min_height = params->min_inner_height;
  // A null array means no scripts whatever the count says, and null entries are skipped while the
  // others keep their order.
  for (size_t i = 0; params->init_scripts && i < params->init_script_count; ++i) {
    if (params->init_scripts[i]) request.scripts.emplace_back(params->init_scripts[i]);
  }
  request.on_load_end = params->on_load_end;
  request.on_destroyed = params->on_destroyed;
  request.user = params->user;
  auto id = engine_state().browser->open_window(std::move(request));
  if (!id) {
    // An empty reason is replaced, so a caller with a buffer gets a text for this failure.
    copy_error(*id.error().c_str() ? id.error() : "the window could not be opened", error,
               error_size);
    return 0;
  }
  copy_error("", error, error_size);
  return *id;
}

// Asks the live browser while the engine runs and the copy saved by cef_shutdown afterwards. With
// no failure the buffer is set to an empty text.
CEF_EXPORT int mv_engine_failure(char* text, size_t text_size) {
  Engine& state = engine_state();
  const std::string failure =
      state.running && state.browser ? state.browser->failure() : state.failure;
  copy_error(failure, text, text_size);
  return failure.empty() ? 0 : 1;
}

CEF_EXPORT void mv_window_close(int window_id) {
  if (!on_main_thread()) return;
  engine_state().browser->close_window(window_id);
}

}  // extern "C"
