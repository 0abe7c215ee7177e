/*
 * Checks the version parser against the semantic versioning grammar. Accepted texts must split
 * into three numbers, a pre-release and build metadata; refused ones must give an error that
 * quotes the text and names the part at fault.
 */
#include <gtest/gtest.h>

#include "platform/window_shell/window_shell.hpp"

namespace {

using window_shell::parse_version;
using window_shell::Version;

// Leading zeros are refused only in the three numbers and in all-digit pre-release identifiers, so
// "0A" and the build part "001" pass. The largest major here is 2^64 - 1, the limit of an unsigned
// 64-bit number.
TEST(Version, ParsesTheFullGrammar) {
  const struct {
    const char* text;
    Version expected;
  } cases[] = {
      {"0.1.1", {0, 1, 1, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1.0.x-y-z--", {1, 0, 0, "alpha.1.0.x-y-z--", ""}},
      {"1.0.0-0A.is.legal", {1, 0, 0, "0A.is.legal", ""}},
      {"1.0.0+001.sha.5114f85", {1, 0, 0, "", "001.sha.5114f85"}},
      {"1.0.0-rc.1+build.1", {1, 0, 0, "rc.1", "build.1"}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// 18446744073709551616 is one past that limit and must be reported, not wrapped to 0. In the last
// row the byte 0xFF is not valid UTF-8, so the message shows the replacement character in its
// place and stays valid text.
TEST(Version, RefusesWhatTheGrammarDoesNotAllowAndSaysWhy) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"01.1.1", "invalid version \"01.1.1\": leading zero in major"},
      {"1.01.1", "leading zero in minor"},
      {"1.1.01", "leading zero in patch"},
      {"", "major is not a number"},
      {"v1.2.3", "major is not a number"},
      {"1", "missing minor"},
      {"1.2", "missing patch"},
      {"1.2.", "patch is not a number"},
      {"1..3", "minor is not a number"},
      {"1,2.3", "unexpected character after major"},
      {"1.2.3.4", "unexpected text after patch"},
      {"1.2.3 ", "unexpected text after patch"},
      {" 1.2.3", "major is not a number"},
      {"18446744073709551616.0.0", "major is too large"},
      {"0.0.99999999999999999999", "patch is too large"},
      {"1.2.3-", "empty identifier in pre-release"},
      {"1.2.3-a..b", "empty identifier in pre-release"},
      {"1.2.3-a.", "empty identifier in pre-release"},
      {"1.2.3-01", "leading zero in pre-release identifier \"01\""},
      {"1.2.3-a_b", "invalid character in pre-release"},
      {"1.2.3+", "empty identifier in build metadata"},
      {"1.2.3+a+b", "invalid character in build metadata"},
      {"1.2.3+a..b", "empty identifier in build metadata"},
      {"1.2.3-\xff", "invalid version \"1.2.3-\xEF\xBF\xBD\": empty identifier in pre-release"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // Looks for a part of the message, so most rows give only the reason; the first and last also
    // pin down how the text is quoted.
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << ": " << parsed.error();
    EXPECT_TRUE(parsed.error().starts_with("invalid version \"")) << parsed.error();
  }
}

}  // namespace
