/*
 * Parses a version text strictly, from left to right, without backing up. A Reader holds the
 * position; parse_version uses it to read the three core numbers, then an optional pre-release
 * after "-" and optional build metadata after "+". The first failure is returned as a message that
 * quotes the whole text, and success requires that every character was used.
 */
#include <limits>

#include "common/text.hpp"
#include "platform/window_shell/window_shell.hpp"

namespace window_shell {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Reads through the text once; every failure names the part it was reading.
struct Reader {
  std::string_view text;
  // Index of the next unread character; it stays at or below text.size().
  size_t at = 0;

  bool done() const { return at == text.size(); }
  // Call only when done() is false, since the index is not checked.
  char peek() const { return text[at]; }

  std::unexpected<std::string> fail(std::string_view why) const {
    return std::unexpected("invalid version \"" + common::lossy_utf8(text) +
                           "\": " + std::string(why));
  }

  // A numeric identifier of the version core: "0" or digits without a leading zero.
  std::expected<uint64_t, std::string> number(std::string_view part) {
    const size_t start = at;
    while (!done() && is_digit(peek())) ++at;
    const std::string_view digits = text.substr(start, at - start);
    if (digits.empty()) return fail(std::string(part) + " is not a number");
    if (digits.size() > 1 && digits[0] == '0') return fail("leading zero in " + std::string(part));
    uint64_t value = 0;
    for (char c : digits) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, a next
      // digit 5 just fits the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and
      // is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
        return fail(std::string(part) + " is too large");
      value = value * 10 + digit;
    }
    return value;
  }

  // Dot-separated identifiers up to the end or, for a pre-release, up to "+".
  std::expected<std::string, std::string> identifiers(std::string_view part, bool numeric_rule) {
    const size_t start = at;
    for (;;) {
      const size_t begin = at;
      // Turns false at the first letter or hyphen, so the leading-zero rule below refuses "01" but
      // accepts "01a". Build metadata passes numeric_rule as false and may hold "001".
      bool numeric = true;
      while (!done() && is_identifier_char(peek())) {
        numeric = numeric && is_digit(peek());
        ++at;
      }
      const std::string_view id = text.substr(begin, at - begin);
      // Catches a part with nothing in it, two dots in a row and a dot at the end.
      if (id.empty()) return fail("empty identifier in " + std::string(part));
      if (numeric_rule && numeric && id.size() > 1 && id[0] == '0')
        return fail("leading zero in " + std::string(part) + " identifier \"" + std::string(id) +
                    "\"");
      // The "+" is left unread: after a pre-release it opens the build metadata, and inside build
      // metadata the caller reports it as invalid.
      if (done() || peek() == '+') break;
      if (peek() != '.') return fail("invalid character in " + std::string(part));
      ++at;
    }
    return std::string(text.substr(start, at - start));
  }
};

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  Reader in{text};
  Version version;
  // Pairs each part's name for messages with the field it fills, in reading order.
  const std::pair<const char*, uint64_t*> core[] = {
      {"major", &version.major}, {"minor", &version.minor}, {"patch", &version.patch}};
  for (size_t i = 0; i < 3; ++i) {
    auto n = in.number(core[i].first);
    if (!n) return std::unexpected(n.error());
    *core[i].second = *n;
    // No dot is required after patch.
    if (i == 2) break;
    if (in.done()) return in.fail(std::string("missing ") + core[i + 1].first);
    if (in.peek() != '.')
      return in.fail(std::string("unexpected character after ") + core[i].first);
    ++in.at;
  }
  // Only the first hyphen separates: "1.2.3-rc-1" gives the pre-release "rc-1".
  if (!in.done() && in.peek() == '-') {
    ++in.at;
    auto pre = in.identifiers("pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    version.pre_release = std::move(*pre);
  }
  if (!in.done() && in.peek() == '+') {
    ++in.at;
    auto build = in.identifiers("build metadata", false);
    if (!build) return std::unexpected(build.error());
    if (!in.done()) return in.fail("invalid character in build metadata");
    version.build = std::move(*build);
  }
  if (!in.done()) return in.fail("unexpected text after patch");
  return version;
}

}  // namespace window_shell
