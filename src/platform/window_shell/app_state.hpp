// The shell's state behind every application handle (internal to the window shell).
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/window_shell/window_shell.hpp"

namespace window_shell {

struct AppState {
  Context context;
  std::unordered_map<std::type_index, std::any> shared_state;
  std::optional<std::string> exe_path;  // stands in for /proc/self/exe when set
  std::optional<Runtime> runtime;       // absent for a detached handle
  SetupFn setup;
  RunHandler handler;
  bool delivering = false;
  std::map<int, std::string> windows;  // engine window id -> label
};

}  // namespace window_shell
