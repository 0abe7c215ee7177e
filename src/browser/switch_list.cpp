// The engine switch list and its writer onto an engine command line.
#include "browser/switch_list.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace browser {
namespace {

// Unicode White_Space, each as its UTF-8 bytes.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// True when a comma-separated piece of `value`, trimmed, equals `item`; empty pieces count.
bool holds_item(std::string_view value, std::string_view item) {
  for (;;) {
    const size_t comma = value.find(',');
    if (trim_white_space(value.substr(0, comma)) == item) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

SwitchList::iterator find_entry(SwitchList& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(),
                      [name](const SwitchEntry& entry) { return switch_name(entry.text) == name; });
}

std::string switch_text(std::string_view name) {
  return "--" + std::string(name);
}

// One text converted for one engine call and freed right after it; null when it could not
// be converted, which the engine receives as a null string.
class EngineText {
 public:
  explicit EngineText(std::string_view utf8)
      : converted_(cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &text_) != 0) {}
  ~EngineText() { cef_string_utf16_clear(&text_); }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;
  const cef_string_t* get() const { return converted_ ? &text_ : nullptr; }

 private:
  cef_string_t text_{};
  bool converted_;
};

}  // namespace

std::string_view switch_name(std::string_view text) {
  const size_t first = text.find_first_not_of('-');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

void extend_switch_value(SwitchList& list, std::string_view name, std::string_view item) {
  const auto entry = find_entry(list, name);
  if (entry == list.end()) {
    list.push_back({switch_text(name), std::string(item)});
  } else if (!entry->value) {
    entry->value = std::string(item);
  } else if (!holds_item(*entry->value, item)) {
    entry->value->append(",").append(item);
  }
}

void append_switch_if_absent(SwitchList& list, std::string_view name) {
  if (find_entry(list, name) == list.end()) list.push_back({switch_text(name), std::nullopt});
}

void set_switch_value_if_absent(SwitchList& list, std::string_view name, std::string_view value) {
  if (find_entry(list, name) == list.end()) list.push_back({switch_text(name), std::string(value)});
}

void write_switches(const SwitchList& list, cef_command_line_t* command_line) {
  if (command_line == nullptr) return;
  for (const SwitchEntry& entry : list) {
    const std::string_view name = switch_name(entry.text);
    if (name.empty()) continue;
    if (entry.value) {
      const EngineText name_text(name);
      const EngineText value_text(*entry.value);
      if (command_line->append_switch_with_value != nullptr) {
        command_line->append_switch_with_value(command_line, name_text.get(), value_text.get());
      }
    } else if (entry.text.starts_with('-')) {
      const EngineText name_text(name);
      if (command_line->append_switch != nullptr) {
        command_line->append_switch(command_line, name_text.get());
      }
    } else {
      // A bare text without a value is not a switch: it goes on as a plain argument.
      const EngineText argument(entry.text);
      if (command_line->append_argument != nullptr) {
        command_line->append_argument(command_line, argument.get());
      }
    }
  }
  // The callback's reference to the command line ends here.
  if (command_line->base.release != nullptr) command_line->base.release(&command_line->base);
}

}  // namespace browser
