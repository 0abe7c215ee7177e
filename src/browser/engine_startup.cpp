/*
 * Brings the engine up for the process it runs in, which may be the browser process or one of the
 * engine's helper processes. The init function reads the process's arguments, builds the switch
 * list, and wraps it in a reference-counted application object that the engine calls back. The
 * engine then gets its chance to run the process as a helper; such a process exits inside init.
 * Only the browser process goes on to fill in the settings, initialize the engine and return a
 * runtime. The order matters: the API version comes first, the switch list is complete before the
 * engine sees the object, and helper work is settled before cef_initialize.
 */
#include "browser/engine_startup.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "browser/failure.hpp"
#include "browser/switch_list.hpp"
#include "browser/switch_policy.hpp"
#include "common/text.hpp"

namespace browser {
namespace {

// Handed to cef_api_hash in init, ahead of the other engine calls.
constexpr int kApiVersion = 14400;

// Printed for every result of cef_initialize other than 1; the text names a frequent cause, not a
// diagnosed one.
constexpr std::string_view kEngineRefused =
    "cef_initialize failed! CEF refused to initialize. This often happens when another "
    "instance is already running and holding the CEF cache lock. Please kill any other "
    "running instances.";

// The process's own command line, read back because the start-up gets no argc/argv.
std::vector<std::string> command_line_arguments() {
  // The kernel ends each argument with a zero byte, so the file is read as binary and split on
  // those bytes.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) fail("cannot read the process's command line: " + common::os_error_text(errno));
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  size_t start = 0;
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". A last argument without its zero
  // byte runs to the end of the data.
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return arguments;
}

// The engine's argc/argv over texts that stay alive until the start-up returns.
struct MainArgs {
  // The pointers below lead into these strings, so the list must not change after construction,
  // and the object must stay in place while the engine uses args.
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  cef_main_args_t args{};

  explicit MainArgs(std::vector<std::string> arguments) : texts(std::move(arguments)) {
    for (auto& text : texts) pointers.push_back(text.data());
    // The array ends with a null pointer that argc does not count: two arguments give three
    // pointers and an argc of 2.
    pointers.push_back(nullptr);
    args.argc = static_cast<int>(texts.size());
    args.argv = pointers.data();
  }
};

// mkdir -p with 0777 before the umask; a folder that cannot be made is the engine's
// problem later, not a reason to stop here.
void make_folders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  }
  ::mkdir(path.c_str(), 0777);
}

// The engine application object. The engine holds it by its C struct, the first member.
struct EngineApp {
  cef_app_t cef;
  // Starts at 1 for init's own reference; the object deletes itself when the count reaches zero.
  std::atomic<int> refs;
  SwitchList switches;  // frozen: only read, from any engine thread
  std::shared_ptr<window_shell::RuntimeContext> context;
  std::vector<std::string> custom_schemes;
  std::vector<std::string> deep_link_schemes;
};
// The casts in app_of need the first member to share the object's address, which standard layout
// guarantees. A virtual function added to EngineApp would break that.
static_assert(std::is_standard_layout_v<EngineApp>);

EngineApp* app_of(cef_base_ref_counted_t* base) {
  return reinterpret_cast<EngineApp*>(base);
}
EngineApp* app_of(cef_app_t* app) {
  return reinterpret_cast<EngineApp*>(app);
}

// Relaxed order is enough, because whoever adds a reference already holds one.
void app_add_ref(cef_base_ref_counted_t* base) {
  app_of(base)->refs.fetch_add(1, std::memory_order_relaxed);
}

int app_release(cef_base_ref_counted_t* base) {
  EngineApp* app = app_of(base);
  // fetch_sub returns the count before the decrement: from 2 the object lives on and the result is
  // 0, from 1 it is deleted and the result is 1. The acquire-release order makes other threads'
  // earlier work on the object visible before the delete.
  if (app->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
  delete app;
  return 1;
}

int app_has_one_ref(cef_base_ref_counted_t* base) {
  return app_of(base)->refs.load(std::memory_order_acquire) == 1;
}

int app_has_at_least_one_ref(cef_base_ref_counted_t* base) {
  return app_of(base)->refs.load(std::memory_order_acquire) >= 1;
}

// The process type is ignored, so the same list is written whatever type is named. write_switches
// also gives up the callback's reference, so the command line must not be touched after that call.
void on_before_command_line_processing(cef_app_t* self, const cef_string_t* /*process_type*/,
                                       cef_command_line_t* command_line) {
  write_switches(app_of(self)->switches, command_line);
}

void on_register_custom_schemes(cef_app_t*, struct _cef_scheme_registrar_t*) {}

cef_browser_process_handler_t* get_browser_process_handler(cef_app_t* self) {
  EngineApp* app = app_of(self);
  return window_shell::make_browser_process_handler(app->context, app->deep_link_schemes);
}

// Returns the object with one reference, owned by the caller. Everything is filled in before the
// pointer leaves this function, which is why engine threads can later read the switches without a
// lock.
cef_app_t* make_engine_app(SwitchList switches,
                           std::shared_ptr<window_shell::RuntimeContext> context,
                           const window_shell::StartupInput& input) {
  // The braces zero the C struct, so a callback that is not set below is null.
  auto* app = new EngineApp{};
  // The engine checks this size to learn which struct layout it was given.
  app->cef.base.size = sizeof(cef_app_t);
  app->cef.base.add_ref = app_add_ref;
  app->cef.base.release = app_release;
  app->cef.base.has_one_ref = app_has_one_ref;
  app->cef.base.has_at_least_one_ref = app_has_at_least_one_ref;
  app->cef.on_before_command_line_processing = on_before_command_line_processing;
  app->cef.on_register_custom_schemes = on_register_custom_schemes;
  app->cef.get_resource_bundle_handler = nullptr;
  app->cef.get_browser_process_handler = get_browser_process_handler;
  app->cef.get_render_process_handler = nullptr;
  app->refs.store(1, std::memory_order_relaxed);
  app->switches = std::move(switches);
  app->context = std::move(context);
  app->custom_schemes = input.custom_schemes;
  app->deep_link_schemes = input.deep_link_schemes;
  return &app->cef;
}

// Engine strings made by the start-up; freed when it returns.
class EngineStrings {
 public:
  EngineStrings() = default;
  EngineStrings(const EngineStrings&) = delete;
  EngineStrings& operator=(const EngineStrings&) = delete;
  ~EngineStrings() {
    for (cef_string_t* text : made_) cef_string_utf16_clear(text);
  }

  // The path's bytes as UTF-8 text; a failed conversion leaves the field empty.
  void set_path(cef_string_t* field, std::string_view path) {
    const std::string text = common::lossy_utf8(path);
    // Only the field's address is kept, so the struct that holds the field must outlive this
    // object. Clearing a field twice does no harm, since clearing also resets it.
    made_.push_back(field);
    if (!cef_string_utf8_to_utf16(text.data(), text.size(), field)) cef_string_utf16_clear(field);
  }

 private:
  std::vector<cef_string_t*> made_;
};

// The engine starts its helper processes with a "type" switch, and the browser process has none.
// The 4 is the length of "type" without its ending zero.
bool is_subprocess(cef_command_line_t* command_line, const MainArgs& main) {
  command_line->init_from_argv(command_line, main.args.argc, main.args.argv);
  cef_string_t type{};
  cef_string_utf8_to_utf16("type", 4, &type);
  const bool found = command_line->has_switch(command_line, &type) == 1;
  cef_string_utf16_clear(&type);
  return found;
}

void release(cef_base_ref_counted_t* base) {
  base->release(base);
}

}  // namespace

std::optional<std::string> account_home() {
  // sysconf may return -1 when the system sets no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means that the entry did not fit, so the buffer doubles and the lookup is repeated. Any
  // other failure ends the loop with `found` null.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // Copied out because pw_dir points into the local buffer.
  return std::string(found->pw_dir);
}

// With XDG_CACHE_HOME unset and HOME at /home/user, the identifier com.zarn.videoeditor gives
// /home/user/.cache/com.zarn.videoeditor/cef. A relative XDG_CACHE_HOME is passed over, and `home`
// counts only when HOME is unset or empty.
std::string profile_folder(std::string_view identifier, const std::optional<std::string>& home) {
  std::string base;
  const auto xdg = common::env_bytes("XDG_CACHE_HOME");
  const auto home_variable = common::env_bytes("HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else if (home_variable && !home_variable->empty()) {
    base = common::path_join(*home_variable, ".cache");
  } else if (home) {
    base = common::path_join(*home, ".cache");
  } else if (auto tmpdir = common::env_bytes("TMPDIR")) {
    base = *tmpdir;
  } else {
    base = "/tmp";
  }
  return common::path_join(common::path_join(base, identifier), "cef");
}

window_shell::Runtime init(const window_shell::StartupInput& input) {
  std::vector<std::string> arguments = command_line_arguments();
  for (const auto& argument : arguments) {
    // The engine reads its switches as text; a malformed one would be misread silently.
    if (!common::is_utf8(argument)) {
      fail("command-line argument is not valid UTF-8: " + common::lossy_utf8(argument));
    }
  }
  MainArgs main(std::move(arguments));

  auto [sender, receiver] = window_shell::make_event_queue();
  // The first call settles the API version for the process, so it must precede the other engine
  // calls.
  cef_api_hash(kApiVersion, 0);

  const std::string profile = profile_folder(input.identifier, account_home());
  make_folders(profile);

  auto context = std::make_shared<window_shell::RuntimeContext>(sender);

  SwitchList switches;
  // The program's own switches go in first, so that the policy's "if absent" steps find them and
  // leave them as they are.
  for (const auto& attribute : input.switch_attributes) {
    switches.insert(switches.end(), attribute.begin(), attribute.end());
  }
  apply_switch_policy(switches);
  cef_app_t* app = make_engine_app(std::move(switches), context, input);

  cef_command_line_t* command_line = cef_command_line_create();
  if (!command_line) fail("cannot create the engine's command line");
  const bool subprocess = is_subprocess(command_line, main);

  // Each handover to the engine uses up one reference, so one is added before each of the two
  // calls and init keeps its own.
  app->base.add_ref(&app->base);  // the engine's reference
  // In a helper process this blocks until the work is done and returns an exit code of 0 or more;
  // in the browser process it returns -1 at once.
  const int code = cef_execute_process(&main.args, app, nullptr);
  if (subprocess) {
    if (code < 0) fail("cannot execute non-browser process");
    // The engine has done this process's work; nothing of the program may run after it.
    release(&command_line->base);
    release(&app->base);
    std::fflush(nullptr);
    std::exit(0);
  }
  if (code != -1) fail("cannot execute browser process");

  std::string exe_error;
  const auto exe = common::executable_path(&exe_error);
  if (!exe) fail("cannot find the running executable: " + exe_error);
  const auto exe_folder = common::parent_folder(*exe);
  if (!exe_folder) fail("the running executable has no folder: " + common::lossy_utf8(*exe));

  // For an executable at /opt/app/editor and no CEF_PATH, the resources come from /opt/app and the
  // locales from /opt/app/locales.
  const std::string resources = common::env_bytes("CEF_PATH").value_or(*exe_folder);
  const std::string locales = common::path_join(resources, "locales");
  const std::string log_file = common::path_join(profile, "cef.log");

  cef_settings_t settings{};
  // Declared after the settings, so it is destroyed first and clears the fields while they still
  // exist.
  EngineStrings strings;
  settings.size = sizeof(cef_settings_t);
  // No sandbox information is handed over (null): the engine's subprocesses are Chromium's
  // own, which sandbox themselves unless the engine library must turn that off for root.
  settings.no_sandbox = 1;
  // Helpers are started from this same executable, so they come through init again and leave by
  // the subprocess branch.
  strings.set_path(&settings.browser_subprocess_path, *exe);
  strings.set_path(&settings.cache_path, profile);
  strings.set_path(&settings.log_file, log_file);
  settings.log_severity = LOGSEVERITY_VERBOSE;
  strings.set_path(&settings.resources_dir_path, resources);
  strings.set_path(&settings.locales_dir_path, locales);
  // With both loop options off, the thread that calls cef_initialize becomes the engine's UI
  // thread, hence the thread id and task runner taken below.
  settings.multi_threaded_message_loop = 0;
  settings.external_message_pump = 0;
  settings.command_line_args_disabled = 0;
  settings.windowless_rendering_enabled = 0;
  settings.remote_debugging_port = 0;

  app->base.add_ref(&app->base);  // the engine's reference
  if (cef_initialize(&main.args, &settings, app, nullptr) != 1) fail(kEngineRefused);

  const std::thread::id main_thread = std::this_thread::get_id();
  // Available only once the engine is initialized, and null on a thread the engine does not know.
  cef_task_runner_t* task_runner = cef_task_runner_get_for_current_thread();
  if (!task_runner) fail("null task runner");

  release(&command_line->base);
  // Drops init's own reference; the engine keeps the object alive through the one added before
  // cef_initialize.
  release(&app->base);
  return window_shell::Runtime{sender, receiver, main_thread, context, task_runner};
}

}  // namespace browser
