// A small program on the engine's C API alone, for the tests: it starts the engine on a
// profile folder, opens one window when the context is up and reports what happens, one
// line each on standard output. It takes "close" and "quit" on standard input.
//
//   engine_probe PROFILE [--url=URL] [--script=JS]... [--inner=WxH] [--min=WxH]
//                [--hold] [--repeat=N] [ARGS FOR THE ENGINE...]
//
// --repeat=N opens the window N times in a row, each closed at its first load end, and
// says how long each took from the build to that load end ("elapsed MS").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/engine.h"

namespace {

struct Options {
  std::string profile;
  std::string url;
  std::vector<std::string> scripts;
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool hold = false;
  int repeat = 0;
};

Options options;
int window_id = 0;
bool finished = false;
int opened = 0;
std::chrono::steady_clock::time_point built_at;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reference counting that is only counted: the objects live as long as the program.
std::atomic<int> app_refs{1};
std::atomic<int> handler_refs{0};
void app_add_ref(cef_base_ref_counted_t*) {
  ++app_refs;
}
int app_release(cef_base_ref_counted_t*) {
  return --app_refs == 0;
}
void handler_add_ref(cef_base_ref_counted_t*) {
  ++handler_refs;
}
int handler_release(cef_base_ref_counted_t*) {
  return --handler_refs == 0;
}

void set_text(cef_string_t* out, const char* text) {
  cef_string_utf8_to_utf16(text, std::strlen(text), out);
}

void on_command_line(cef_app_t*, const cef_string_t* type, cef_command_line_t* line) {
  // Shows in Chromium's command line that the application's callback took effect.
  if (!type) {
    cef_string_t name{};
    set_text(&name, "mervane-probe-switch");
    line->append_switch(line, &name);
    cef_string_utf16_clear(&name);
  }
  line->base.release(&line->base);
}

void open_window();

void on_load_end(void*, int status) {
  say("load " + std::to_string(status));
  if (options.repeat == 0) return;
  const auto elapsed = std::chrono::steady_clock::now() - built_at;
  say("elapsed " + std::to_string(std::chrono::duration<double, std::milli>(elapsed).count()));
  mv_window_close(window_id);
}

void on_destroyed(void*) {
  say("destroyed");
  // A new window from inside the engine's callback, as the shell may do.
  if (opened < options.repeat) {
    open_window();
  } else {
    finished = true;
  }
}

void on_context_initialized(cef_browser_process_handler_t*) {
  say("context");
  if (!options.url.empty()) open_window();
}

void open_window() {
  std::vector<const char*> scripts;
  for (const auto& script : options.scripts) scripts.push_back(script.c_str());
  mv_window_params_t params{};
  params.label = "main";
  params.url = options.url.c_str();
  params.title = "probe";
  params.inner_width = options.width;
  params.inner_height = options.height;
  params.min_inner_width = options.min_width;
  params.min_inner_height = options.min_height;
  params.init_scripts = scripts.data();
  params.init_script_count = scripts.size();
  params.on_load_end = on_load_end;
  params.on_destroyed = on_destroyed;
  char error[512];
  ++opened;
  built_at = std::chrono::steady_clock::now();
  window_id = mv_window_create(&params, error, sizeof error);
  if (window_id > 0) {
    say("window " + std::to_string(window_id));
  } else {
    say(std::string("window-failed ") + error);
    finished = true;
  }
}

cef_browser_process_handler_t handler{};
cef_browser_process_handler_t* get_handler(cef_app_t*) {
  handler_add_ref(&handler.base);
  return &handler;
}

void parse_size(const char* text, double& width, double& height) {
  std::sscanf(text, "%lfx%lf", &width, &height);
}

// A command from standard input, run on the main thread as an engine task.
struct Command {
  cef_task_t cef{};
  std::atomic<int> refs{1};
  std::string text;
};

void run_command(cef_task_t* task) {
  const std::string& text = reinterpret_cast<Command*>(task)->text;
  if (text.starts_with("close")) mv_window_close(window_id);
  if (text.starts_with("quit")) finished = true;
}

cef_task_t* make_command(std::string text) {
  auto* command = new Command;
  command->text = std::move(text);
  command->cef.base.size = sizeof command->cef;
  command->cef.base.add_ref = [](cef_base_ref_counted_t* base) {
    ++reinterpret_cast<Command*>(base)->refs;
  };
  command->cef.base.release = [](cef_base_ref_counted_t* base) {
    auto* self = reinterpret_cast<Command*>(base);
    if (--self->refs != 0) return 0;
    delete self;
    return 1;
  };
  command->cef.execute = run_command;
  return &command->cef;
}

// Reads standard input on a thread of its own, so the main loop does nothing but engine
// work; end of input counts as "quit". Owns the runner's reference.
void read_commands(cef_task_runner_t* runner) {
  std::string line;
  char c;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    runner->post_task(runner, make_command(line));
    line.clear();
  }
  runner->post_task(runner, make_command("quit"));
  runner->base.release(&runner->base);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  options.profile = argv[1];
  std::vector<std::string> engine_argv{argv[0]};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--url=")) {
      options.url = arg.substr(6);
    } else if (arg.starts_with("--script=")) {
      options.scripts.push_back(arg.substr(9));
    } else if (arg.starts_with("--inner=")) {
      parse_size(argv[i] + 8, options.width, options.height);
    } else if (arg.starts_with("--min=")) {
      parse_size(argv[i] + 6, options.min_width, options.min_height);
    } else if (arg == "--hold") {
      options.hold = true;
    } else if (arg.starts_with("--repeat=")) {
      options.repeat = std::atoi(argv[i] + 9);
    } else {
      engine_argv.push_back(arg);
    }
  }
  std::vector<char*> engine_args;
  for (auto& arg : engine_argv) engine_args.push_back(arg.data());
  engine_args.push_back(nullptr);
  cef_main_args_t args{static_cast<int>(engine_argv.size()), engine_args.data()};

  cef_app_t app{};
  app.base.size = sizeof app;
  app.base.add_ref = app_add_ref;
  app.base.release = app_release;
  app.on_before_command_line_processing = on_command_line;
  app.get_browser_process_handler = get_handler;
  handler.base.size = sizeof handler;
  handler.base.add_ref = handler_add_ref;
  handler.base.release = handler_release;
  handler.on_context_initialized = on_context_initialized;

  cef_settings_t settings{};
  settings.size = sizeof settings;
  set_text(&settings.cache_path, options.profile.c_str());
  const std::string log = options.profile + "/cef.log";
  set_text(&settings.log_file, log.c_str());
  settings.log_severity = LOGSEVERITY_VERBOSE;

  app.base.add_ref(&app.base);
  const int started = cef_initialize(&args, &settings, &app, nullptr);
  cef_string_utf16_clear(&settings.cache_path);
  cef_string_utf16_clear(&settings.log_file);
  if (started != 1) {
    say("initialize-failed");
    return 3;
  }
  say("initialized");
  if (options.hold) say("holding");
  std::thread(read_commands, cef_task_runner_get_for_current_thread()).detach();
  while (!finished) cef_do_message_loop_work();
  cef_shutdown();
  app.base.release(&app.base);
  say("shutdown refs " + std::to_string(app_refs.load()) + " " +
      std::to_string(handler_refs.load()));
  return 0;
}
