// An application object for driving the engine's C API from a test: counted references
// and a record of what the engine called.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace engine_test {

struct TestApp {
  // Each engine object leads a box that leads back to its owner.
  struct App {
    cef_app_t cef{};
    TestApp* owner = nullptr;
  } app;
  struct Handler {
    cef_browser_process_handler_t cef{};
    TestApp* owner = nullptr;
  } handler;
  int app_refs = 1;
  int handler_refs = 0;
  int contexts = 0;
  // Each command-line callback: the process type (nothing for the browser) and whether the
  // command line it got has the switch "type".
  std::vector<std::optional<std::string>> types;
  std::vector<bool> saw_type_switch;

  TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
  // One more reference, for a call that takes one.
  cef_app_t* give();
};

// A UTF-8 text as an engine string that frees itself.
struct EngineString {
  cef_string_t value{};
  explicit EngineString(const std::string& text);
  ~EngineString();
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
};

// Settings with only the profile folder and log file set.
struct TestSettings {
  EngineString profile;
  EngineString log;
  cef_settings_t settings{};
  TestSettings(const std::string& profile_dir, const std::string& log_file);
};

}  // namespace engine_test
