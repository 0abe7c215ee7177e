// The shell's state behind every application handle (internal to the window shell).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/window_shell/window_shell.hpp"

namespace window_shell {

struct AppState;

// What a window's engine callbacks need; kept until the application ends, because the
// engine may call back at any point before the window's end.
struct WindowLink {
  AppState* state = nullptr;
  int id = 0;
  std::string label;
};

struct AppState {
  Context context;
  std::unordered_map<std::type_index, std::any> shared_state;
  std::optional<std::string> exe_path;  // stands in for /proc/self/exe when set
  std::optional<Runtime> runtime;       // absent for a detached handle
  SetupFn setup;
  RunHandler handler;
  bool delivering = false;
  std::map<int, std::string> windows;  // engine window id -> label
  std::vector<std::unique_ptr<WindowLink>> window_links;
  App* app = nullptr;                // the running application, while run() lasts
  std::optional<std::string> fatal;  // a failure to report once engine work has returned
};

}  // namespace window_shell
