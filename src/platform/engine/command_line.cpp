// The engine command line: a program, switches in the order given and plain arguments,
// read from argv as Chromium reads it on Linux.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/engine/ref_counted.hpp"
#include "platform/engine/strings_internal.hpp"

namespace {

struct Switch {
  std::string name;
  // Absent and empty differ: "--name" against "--name=".
  std::optional<std::string> value;
};

struct CommandLine {
  cef_command_line_t api;  // first, so the C handle and this object share one address
  std::atomic<int> references;
  std::string program;
  std::vector<Switch> switches;
  std::vector<std::string> arguments;
};
static_assert(std::is_standard_layout_v<CommandLine>);

CommandLine* line_of(cef_command_line_t* self) {
  return reinterpret_cast<CommandLine*>(self);
}

// Length of the leading "--" or "-", or 0 when there is none.
size_t prefix_length(std::string_view text) {
  if (text.starts_with("--")) return 2;
  if (text.starts_with("-")) return 1;
  return 0;
}

// A switch when the text has a prefix and something after it; the value starts after the
// first "=".
std::optional<Switch> parse_switch(std::string_view text) {
  const size_t prefix = prefix_length(text);
  if (prefix == 0 || prefix == text.size()) return std::nullopt;
  const std::string_view body = text.substr(prefix);
  const size_t equals = body.find('=');
  if (equals == std::string_view::npos) return Switch{std::string(body), std::nullopt};
  return Switch{std::string(body.substr(0, equals)), std::string(body.substr(equals + 1))};
}

const Switch* find_switch(const CommandLine& line, std::string_view name) {
  // The last of a repeated name wins, as a later switch overrides an earlier one.
  for (auto it = line.switches.rbegin(); it != line.switches.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

int is_valid(cef_command_line_t*) {
  return 1;
}

void init_from_argv(cef_command_line_t* self, int argc, const char* const* argv) {
  CommandLine* line = line_of(self);
  line->program.clear();
  line->switches.clear();
  line->arguments.clear();
  if (argv == nullptr || argc <= 0) return;
  if (argv[0] != nullptr) line->program = argv[0];
  bool reading_switches = true;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    // The first lone "--" only ends the switches; a later one is a plain argument.
    if (reading_switches && arg == "--") {
      reading_switches = false;
      continue;
    }
    if (reading_switches) {
      if (auto parsed = parse_switch(arg)) {
        line->switches.push_back(std::move(*parsed));
        continue;
      }
    }
    line->arguments.emplace_back(arg);
  }
}

cef_string_userfree_t get_program(cef_command_line_t* self) {
  return engine::userfree_from(line_of(self)->program);
}

void get_argv(cef_command_line_t* self, cef_string_list_t argv) {
  if (argv == nullptr) return;
  const CommandLine* line = line_of(self);
  auto append = [argv](std::string_view text) {
    cef_string_t item{};
    if (engine::assign(&item, engine::utf8_to_utf16_lossy(text))) {
      cef_string_list_append(argv, &item);
    }
    cef_string_utf16_clear(&item);
  };
  append(line->program);
  for (const Switch& item : line->switches) {
    std::string text = "--" + item.name;
    if (item.value) text += "=" + *item.value;
    append(text);
  }
  // Without the terminator, an argument that starts with a hyphen would read as a switch
  // when this command line is parsed again.
  bool needs_terminator = false;
  for (const std::string& arg : line->arguments) needs_terminator |= arg.starts_with("-");
  if (needs_terminator) append("--");
  for (const std::string& arg : line->arguments) append(arg);
}

int has_switches(cef_command_line_t* self) {
  return line_of(self)->switches.empty() ? 0 : 1;
}

int has_switch(cef_command_line_t* self, const cef_string_t* name) {
  return find_switch(*line_of(self), engine::text_of(name)) != nullptr ? 1 : 0;
}

cef_string_userfree_t get_switch_value(cef_command_line_t* self, const cef_string_t* name) {
  const Switch* found = find_switch(*line_of(self), engine::text_of(name));
  return engine::userfree_from(found != nullptr && found->value ? *found->value : "");
}

int has_arguments(cef_command_line_t* self) {
  return line_of(self)->arguments.empty() ? 0 : 1;
}

void get_arguments(cef_command_line_t* self, cef_string_list_t arguments) {
  if (arguments == nullptr) return;
  for (const std::string& arg : line_of(self)->arguments) {
    cef_string_t item{};
    if (engine::assign(&item, engine::utf8_to_utf16_lossy(arg))) {
      cef_string_list_append(arguments, &item);
    }
    cef_string_utf16_clear(&item);
  }
}

// A name given with its prefix ("--name") is stored without it, as when it is parsed.
std::string switch_key(const cef_string_t* name) {
  std::string text = engine::text_of(name);
  return text.substr(prefix_length(text));
}

void append_switch(cef_command_line_t* self, const cef_string_t* name) {
  line_of(self)->switches.push_back(Switch{switch_key(name), std::nullopt});
}

void append_switch_with_value(cef_command_line_t* self, const cef_string_t* name,
                              const cef_string_t* value) {
  line_of(self)->switches.push_back(Switch{switch_key(name), engine::text_of(value)});
}

void append_argument(cef_command_line_t* self, const cef_string_t* argument) {
  line_of(self)->arguments.push_back(engine::text_of(argument));
}

}  // namespace

extern "C" CEF_EXPORT cef_command_line_t* cef_command_line_create(void) {
  auto* line = new CommandLine{};
  cef_command_line_t& api = line->api;
  engine::RefCounting<CommandLine>::install(*line, api.base, sizeof(cef_command_line_t));
  api.is_valid = is_valid;
  api.init_from_argv = init_from_argv;
  api.get_program = get_program;
  api.get_argv = get_argv;
  api.has_switches = has_switches;
  api.has_switch = has_switch;
  api.get_switch_value = get_switch_value;
  api.has_arguments = has_arguments;
  api.get_arguments = get_arguments;
  api.append_switch = append_switch;
  api.append_switch_with_value = append_switch_with_value;
  api.append_argument = append_argument;
  return &api;
}
