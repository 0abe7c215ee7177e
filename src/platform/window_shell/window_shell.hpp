// The window shell: application builder, shared state, run events and the main loop, the
// window builder, the path resolver and the permission check, over the engine library.
#pragma once

#include <boost/url/url.hpp>

#include <any>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/engine/engine.h"

namespace window_shell {

// The window shell's error: a text users may see.
struct Error {
  std::string text;
};

// ---- Application context ------------------------------------------------------------

// A Semantic Versioning 2.0.0 version.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // dot-separated identifiers, empty when none
  std::string build;        // build metadata, empty when none
  friend bool operator==(const Version&, const Version&) = default;
};
// Parses the full SemVer 2.0.0 grammar, or says what is wrong.
std::expected<Version, std::string> parse_version(std::string_view text);

// A glob pattern (fnmatch rules, case-sensitive), validated when compiled.
class Pattern {
 public:
  static std::expected<Pattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit Pattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct WindowConfig {
  std::string label;
  std::string url;
};

// The built-in configuration; every value not set here is the shell's default.
struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool enable_gtk_app_id = false;
  bool macos_private_api = false;
  bool with_global_script = false;
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  std::map<std::string, std::string> headers;
  std::vector<std::string> capabilities;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  std::string frontend_dist;
  bool bundle_active = false;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  std::map<std::string, std::string> plugins;
};

struct Asset {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

// Files compiled into the program, keyed by path text (compared byte for byte).
class Assets {
 public:
  explicit Assets(std::span<const Asset> table) : table_(table) {}
  std::optional<std::vector<unsigned char>> get(std::string_view path) const;
  std::span<const Asset> iter() const { return table_; }
  std::vector<std::string> csp_hashes(std::string_view path) const;
  void prepare() const {}

 private:
  std::span<const Asset> table_;
};

// RGBA 8888 pixels, rows from the top.
struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const unsigned char> rgba;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct LocalOrigin {};
struct RemoteOrigin {
  Pattern url;
};
using Origin = std::variant<LocalOrigin, RemoteOrigin>;

struct PermissionEntry {
  Origin origin;
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  std::optional<uint64_t> scope;
};

struct PermissionSet {
  std::map<std::string, std::vector<PermissionEntry>> allowed_commands;
  std::map<std::string, std::vector<PermissionEntry>> denied_commands;
  std::map<uint64_t, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
  std::map<std::string, std::string> scope_caches;
  bool has_app_manifest = false;
};

struct Context {
  Config config;
  Assets assets{{}};
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  PackageInfo package_info;
  PermissionSet permissions;
};

// The host of the shell's own asset origin, where its embedded assets are served.
inline constexpr std::string_view kAssetHost = "app.localhost";

// Who sends a command from a page.
struct Caller {
  std::string page_url;
  std::string window_label;
  std::string webview_label;
};

// Whether the page may call the command: the entries that grant it, or the refusal's reason.
std::expected<std::vector<const PermissionEntry*>, std::string> check_command(
    const Context& context, std::string_view command, const Caller& caller);

// ---- Run events -------------------------------------------------------------------

enum class EventKind {
  Ready,          // the engine's context is initialised
  EventsCleared,  // after a unit of engine work when nothing was pending
  ExitRequested,  // no window is left; can be prevented
  Exit,           // the last event
  WindowEvent,    // a window's page loaded, or the window is gone
};

struct ExitRequest {
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

struct RunEvent {
  EventKind kind = EventKind::Ready;
  std::string label;                          // window events
  std::optional<int> load_status;             // window events: a page load ended
  bool destroyed = false;                     // window events: the window is gone
  std::shared_ptr<ExitRequest> exit_request;  // ExitRequested
};

// An unbounded FIFO of run events: any number of senders, one receiver (main thread).
class EventChannel {
 public:
  void send(RunEvent event);
  std::optional<RunEvent> try_recv();

 private:
  std::mutex mutex_;
  std::deque<RunEvent> events_;
};
struct EventSender {
  std::shared_ptr<EventChannel> channel;
  void send(RunEvent event) const { channel->send(std::move(event)); }
};
struct EventReceiver {
  std::shared_ptr<EventChannel> channel;
  std::optional<RunEvent> try_recv() const { return channel->try_recv(); }
};
std::pair<EventSender, EventReceiver> make_event_queue();

// What the engine start-up hands the shell's events to; until the application runs, every
// event waits in the queue. Engine callbacks raise on the main thread.
struct RuntimeContext {
  explicit RuntimeContext(EventSender queue);
  void raise(RunEvent event);
  std::function<void(RunEvent)> callback;
  // A relaunch that carries one deep link of the application's schemes; unset, none is used.
  std::function<void(std::string)> open_url;
};

// The browser-process handler: raises Ready from on_context_initialized and answers a
// relaunch as handled. A new reference.
cef_browser_process_handler_t* make_browser_process_handler(
    std::shared_ptr<RuntimeContext> context, std::vector<std::string> deep_link_schemes);

// ---- Engine start-up --------------------------------------------------------------

// One engine switch: its text with hyphens ("--name") and a value that may be absent.
struct EngineSwitch {
  std::string text;
  std::optional<std::string> value;
};

struct StartupInput {
  std::string identifier;
  std::vector<std::vector<EngineSwitch>> switch_attributes;
  std::vector<std::string> custom_schemes;
  std::vector<std::string> deep_link_schemes;
};

struct Runtime {
  EventSender sender;
  EventReceiver receiver;
  std::thread::id main_thread;
  std::shared_ptr<RuntimeContext> context;
  cef_task_runner_t* task_runner = nullptr;  // owned reference
};

// The engine start-up, given by the program; it ends an engine subprocess itself.
using InitFn = std::function<Runtime(const StartupInput&)>;

// ---- Application ------------------------------------------------------------------

class App;
class AppHandle;
using SetupFn = std::function<std::expected<void, Error>(App&)>;
using RunHandler = std::function<void(AppHandle&, RunEvent&)>;

struct AppState;  // the shell's own state behind every handle

// A cheap, shared reference to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // Shared state registered with Builder::manage; null when none of that type.
  template <class T>
  T* try_state() const {
    std::any* slot = find_state(typeid(T));
    return slot ? std::any_cast<std::shared_ptr<T>>(*slot).get() : nullptr;
  }

  // The per-user data folder named by the identifier: $XDG_DATA_HOME when absolute, else
  // $HOME/.local/share; "unknown path" when there is no home.
  std::expected<std::string, std::string> app_data_dir() const;
  // <exe folder>/../lib/<product name> when the executable lies in "bin", else its folder.
  std::expected<std::string, std::string> resource_dir() const;

  const Context& context() const;
  // Asks the main loop to end as if the last window had closed.
  void exit() const;

  std::shared_ptr<AppState> state() const { return state_; }

 private:
  std::any* find_state(std::type_index type) const;
  std::shared_ptr<AppState> state_;
};

// A handle with no engine behind it (shared state and the path resolver only), for code
// that needs no more; `exe_path` stands in for the running executable when given.
AppHandle detached_handle(Context context,
                          std::unordered_map<std::type_index, std::any> shared_state,
                          std::optional<std::string> exe_path = std::nullopt);

class App {
 public:
  explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  ~App();

  AppHandle handle() const { return AppHandle(state_); }

  // The main loop with the handler; returns after the exit event has been handled.
  void run(RunHandler handler);

 private:
  std::shared_ptr<AppState> state_;
};

class Builder {
 public:
  explicit Builder(InitFn init);

  // One engine-switch attribute; attributes reach the engine in the order given.
  Builder& engine_switches(std::vector<EngineSwitch> attribute);
  // Registers shared state, found later by type; a second value of one type is fatal.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_any(typeid(T), std::any(std::move(value)));
    return *this;
  }
  // The one setup step, run at the ready event before the run handler sees it.
  Builder& setup(SetupFn step);

  // Calls the engine start-up and returns the application.
  std::expected<App, Error> build(Context context);

 private:
  void manage_any(std::type_index type, std::any value);
  InitFn init_;
  std::vector<std::vector<EngineSwitch>> switches_;
  std::unordered_map<std::type_index, std::any> state_;
  SetupFn setup_;
};

// ---- Windows ----------------------------------------------------------------------

struct LogicalSize {
  double width = 0, height = 0;
};

// A window once built; the program may drop it at once, the window stays open.
class Window {
 public:
  explicit Window(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

class WindowBuilder {
 public:
  WindowBuilder(const AppHandle& app, std::string label, boost::urls::url external_url);
  WindowBuilder& title(std::string title);
  // Runs in the main frame after each load with HTTP status 200 to 299, in order.
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& inner_size(LogicalSize size);
  WindowBuilder& min_inner_size(LogicalSize size);
  std::expected<Window, Error> build();

 private:
  AppHandle app_;
  std::string label_;
  boost::urls::url url_;
  std::string title_;
  std::vector<std::string> scripts_;
  LogicalSize inner_{800, 600};
  std::optional<LogicalSize> min_inner_;
};

}  // namespace window_shell
