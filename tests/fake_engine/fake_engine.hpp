// A recording engine for tests: the engine library's C API without a browser. Each call is
// noted in order, results are scripted, and windows and tasks are driven by the test.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace fake_engine {

// What the next calls answer; reset() restores these defaults.
struct Script {
  int browser_execute_result = -1;    // cef_execute_process without "type"
  int subprocess_execute_result = 0;  // cef_execute_process with "type"
  int initialize_result = 1;
  bool task_runner = true;
  bool ready_at_first_work = true;          // on_context_initialized in the first unit of work
  std::optional<std::string> window_error;  // mv_window_create fails with this text
  std::function<void()> on_work;            // run inside each unit of engine work
  bool trace_stderr = false;                // also write each call to standard error
  std::optional<std::string> failure;       // mv_engine_failure reports the browser's end
};

// The settings record as the engine received it, strings as UTF-8.
struct Settings {
  size_t size = 0;
  int no_sandbox = 0;
  std::string browser_subprocess_path, cache_path, root_cache_path, log_file, resources_dir_path,
      locales_dir_path;
  int log_severity = 0, multi_threaded_message_loop = 0, external_message_pump = 0,
      command_line_args_disabled = 0, windowless_rendering_enabled = 0, remote_debugging_port = 0;
  bool others_default = false;  // every field not listed above is zero or empty
};

struct Window {
  int id = 0;
  std::string label, url, title;
  double inner_width = 0, inner_height = 0, min_inner_width = 0, min_inner_height = 0;
  std::vector<std::string> scripts;
  uint32_t icon_width = 0, icon_height = 0;
  bool has_icon = false;
  void (*on_load_end)(void*, int) = nullptr;
  void (*on_destroyed)(void*) = nullptr;
  void* user = nullptr;
};

Script& script();
// Forgets every record and restores the default script; the engine must be shut down.
void reset();

// Every call in order ("execute_process", "initialize", "work", "shutdown", ...), with the
// test's own notes between them. With FAKE_ENGINE_JOURNAL set, each entry is also appended
// to that file at once, so a process that exits leaves its record behind.
const std::vector<std::string>& calls();
void note(const std::string& entry);

// The main arguments and the switches the application wrote on each command line, in the
// form "name" or "name=value".
const std::vector<std::string>& execute_argv();
const std::vector<std::string>& execute_switches();
const std::vector<std::string>& initialize_switches();
const std::optional<Settings>& settings();

// Engine objects still alive: command lines, task runners; the application's references
// that the engine holds (0 or 1).
int live_command_lines();
int live_task_runners();
// Whether the application object that the engine keeps holds only the engine's reference.
bool kept_app_has_one_ref();

const std::vector<Window>& windows();
// Raise the window's callbacks as the engine would, inside engine work.
void load_end(int window_id, int http_status);
void destroy(int window_id);

}  // namespace fake_engine
