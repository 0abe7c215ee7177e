/*
 * Gives the engine a cef_app_t whose callbacks count references and log calls into the TestApp
 * that owns it. The constructor fills the C structs with function pointers; when the engine calls
 * one, the struct pointer it passes is cast back to its box, and the box leads to the owner. The
 * string helpers convert between UTF-8 and UTF-16 and free what a conversion allocated.
 */
#include "engine_chromium/test_app.hpp"

#include <cstring>

namespace engine_test {
namespace {

// Works because cef is the first member of App and base is the first member of cef, so a pointer
// to either is the address of the box. A member placed before cef would make owner read from the
// wrong place.
TestApp* of(void* app) {
  return reinterpret_cast<TestApp::App*>(app)->owner;
}
TestApp* of_handler(void* handler) {
  return reinterpret_cast<TestApp::Handler*>(handler)->owner;
}

std::string text_of(const cef_string_t* text) {
  cef_string_utf8_t out{};
  std::string result;
  if (text && text->str && cef_string_utf16_to_utf8(text->str, text->length, &out) && out.str) {
    result.assign(out.str, out.length);
  }
  cef_string_utf8_clear(&out);
  return result;
}

void on_command_line(cef_app_t* app, const cef_string_t* type, cef_command_line_t* line) {
  TestApp* self = of(app);
  // A null type becomes nullopt, so it stays distinct from a type that is an empty text.
  self->types.push_back(type ? std::optional<std::string>(text_of(type)) : std::nullopt);
  EngineString name("type");
  self->saw_type_switch.push_back(line->has_switch(line, &name.value) == 1);
  // The callback owns a reference to the line it is given, so it gives it back after the last use.
  line->base.release(&line->base);
}

cef_browser_process_handler_t* get_handler(cef_app_t* app) {
  // The returned pointer carries a reference for the caller, counted before it is handed out.
  ++of(app)->handler_refs;
  return &of(app)->handler.cef;
}

void on_context_initialized(cef_browser_process_handler_t* handler) {
  ++of_handler(handler)->contexts;
}

}  // namespace

TestApp::TestApp() {
  app.owner = this;
  app.cef.base.size = sizeof app.cef;
  app.cef.base.add_ref = [](cef_base_ref_counted_t* base) { ++of(base)->app_refs; };
  app.cef.base.release = [](cef_base_ref_counted_t* base) {
    // Zero is reported but frees nothing: the box is a member of TestApp and lives as long as it
    // does.
    return --of(base)->app_refs == 0 ? 1 : 0;
  };
  app.cef.on_before_command_line_processing = on_command_line;
  app.cef.get_browser_process_handler = get_handler;
  handler.owner = this;
  handler.cef.base.size = sizeof handler.cef;
  handler.cef.base.add_ref = [](cef_base_ref_counted_t* base) { ++of_handler(base)->handler_refs; };
  handler.cef.base.release = [](cef_base_ref_counted_t* base) {
    return --of_handler(base)->handler_refs == 0 ? 1 : 0;
  };
  handler.cef.on_context_initialized = on_context_initialized;
}

cef_app_t* TestApp::give() {
  ++app_refs;
  return &app.cef;
}

EngineString::EngineString(const std::string& text) {
  cef_string_utf8_to_utf16(text.c_str(), text.size(), &value);
}

EngineString::~EngineString() {
  cef_string_utf16_clear(&value);
}

TestSettings::TestSettings(const std::string& profile_dir, const std::string& log_file)
    : profile(profile_dir), log(log_file) {
  settings.size = sizeof settings;
  // Copies the struct, not the characters: settings points into the buffers of profile and log,
  // which free them.
  settings.cache_path = profile.value;
  settings.log_file = log.value;
}

}  // namespace engine_test
