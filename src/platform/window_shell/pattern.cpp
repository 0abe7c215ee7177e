#include <fnmatch.h>

#include <array>

#include "common/text.hpp"
#include "platform/window_shell/window_shell.hpp"

namespace window_shell {
namespace {

std::unexpected<std::string> invalid(std::string_view text, std::string_view why) {
  return std::unexpected("invalid glob pattern \"" + common::lossy_utf8(text) +
                         "\": " + std::string(why));
}

bool known_class(std::string_view name) {
  constexpr std::array<std::string_view, 12> kClasses = {"alnum", "alpha", "blank", "cntrl",
                                                         "digit", "graph", "lower", "print",
                                                         "punct", "space", "upper", "xdigit"};
  for (std::string_view c : kClasses)
    if (c == name) return true;
  return false;
}

// Checks the bracket expression that opens at `at`; returns the index just past its "]", or
// the reason it cannot be read the way fnmatch would.
std::expected<size_t, std::string> bracket_end(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) ++i;
  // A "]" right after the opening (or its negation) is a member, not the end.
  if (i < text.size() && text[i] == ']') ++i;
  while (i < text.size() && text[i] != ']') {
    if (text[i] == '\\') {
      if (i + 1 == text.size()) break;
      i += 2;
      continue;
    }
    if (text[i] == '[' && i + 1 < text.size() &&
        (text[i + 1] == ':' || text[i + 1] == '.' || text[i + 1] == '=')) {
      const char kind = text[i + 1];
      const size_t close = text.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) break;
      if (kind == ':' && !known_class(text.substr(i + 2, close - i - 2)))
        return invalid(text, "unknown character class \"" +
                                 std::string(text.substr(i + 2, close - i - 2)) + "\"");
      i = close + 2;
      continue;
    }
    ++i;
  }
  if (i >= text.size()) return invalid(text, "unterminated \"[\" class");
  return i + 1;
}

}  // namespace

std::expected<Pattern, std::string> Pattern::compile(std::string_view text) {
  // fnmatch reads C strings: a NUL would silently cut the pattern short.
  if (text.find('\0') != std::string_view::npos) return invalid(text, "holds a NUL byte");
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      if (i + 1 == text.size()) return invalid(text, "ends with a lone \"\\\"");
      i += 2;
    } else if (text[i] == '[') {
      auto end = bracket_end(text, i);
      if (!end) return std::unexpected(end.error());
      i = *end;
    } else {
      ++i;
    }
  }
  return Pattern(std::string(text));
}

bool Pattern::matches(std::string_view label) const {
  // A label with a NUL would be compared only up to it; such a label never matches.
  if (label.find('\0') != std::string_view::npos) return false;
  return ::fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace window_shell
