/*
 * Checks small helpers for text, paths, system errors and the environment, each by plain input and
 * expected output. Failure or absence is expected as an empty optional, kept apart from an empty
 * string.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/support.hpp"

namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

// A cut-off sequence that began validly gets one mark, while bytes that can start nothing get one
// each. After ED the second byte may be at most 9F, so ED A0 80 breaks at once and gives three
// marks; E0 A0 is a valid start and gives one.
TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x80", r},  // truncated three-byte sequence: one
      {"\xE2\x80"
       "A",
       r + "A"},                             // broken by ASCII: one, ASCII kept
      {"\xF0\x9F\x98", r},                   // truncated four-byte sequence: one
      {"\xC0\xAF", r + r},                   // overlong lead: each byte
      {"\xED\xA0\x80", r + r + r},           // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\x80\x80", r + r},                   // lone continuation bytes
      {"\xE0\xA0\xC3\xA9", r + "\xC3\xA9"},  // subpart then a valid character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::lossy_utf8(c.input), c.expected) << c.input;
    // A text is valid exactly when the replacement leaves it unchanged, so the same table serves
    // both functions.
    EXPECT_EQ(common::is_utf8(c.input), c.input == c.expected) << c.input;
  }
}

// Only the joint is looked at: ".." stays in the result as written.
TEST(PathJoin, OneSlashUnlessEmptyOrEndingInSlash) {
  EXPECT_EQ(common::path_join("/a", "b"), "/a/b");
  EXPECT_EQ(common::path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(common::path_join("", "b"), "b");
  EXPECT_EQ(common::path_join("/a/..", "b/c"), "/a/../b/c");
}

// The root and a name without a slash have no parent, which is nullopt and not an empty string.
TEST(ParentFolder, StopsAtRoot) {
  EXPECT_EQ(common::parent_folder("/a/b"), "/a");
  EXPECT_EQ(common::parent_folder("/a"), "/");
  EXPECT_EQ(common::parent_folder("/"), std::nullopt);
  EXPECT_EQ(common::parent_folder("name"), std::nullopt);
}

TEST(OsErrorText, MessageThenNumber) {
  EXPECT_EQ(common::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Environment, TextRejectsInvalidUtf8BytesKeepIt) {
  test_support::EnvGuard env;
  env.set("MERVANE_TEST_VAR", "\xFF");
  EXPECT_EQ(common::env_text("MERVANE_TEST_VAR"), std::nullopt);
  EXPECT_EQ(common::env_bytes("MERVANE_TEST_VAR"), "\xFF");
  env.set("MERVANE_TEST_VAR", "");
  EXPECT_EQ(common::env_text("MERVANE_TEST_VAR"), "");
  env.unset("MERVANE_TEST_VAR");
  EXPECT_EQ(common::env_bytes("MERVANE_TEST_VAR"), std::nullopt);
}

}  // namespace
