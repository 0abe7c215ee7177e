/*
 * Checks glob patterns in two steps: compile either accepts a pattern or returns an error, and
 * matches then tests an accepted one against a whole label. One table holds patterns with labels,
 * the other holds patterns that must be refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/window_shell/window_shell.hpp"

namespace {

using window_shell::Pattern;

TEST(Pattern, MatchesLikeFnmatchCaseSensitively) {
  const struct {
    const char* pattern;
    // A std::string with an explicit length, so the label "main\0x" keeps all six characters. Cut
    // at the NUL it would read "main" and match.
    std::string label;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "MAIN", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"main", std::string("main\0x", 6), false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"win-?", "win-1", true},
      {"win-?", "win-10", false},
      {"[ab]*", "bar", true},
      {"[!ab]*", "bar", false},
      {"[]]", "]", true},
      {"[[:digit:]]", "7", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
  };
  for (const auto& c : cases) {
    const auto compiled = Pattern::compile(c.pattern);
    ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error();
    EXPECT_EQ(compiled->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    EXPECT_EQ(compiled->text(), c.pattern);
  }
}

// A "]" directly after "[" or "[!" is a member of the class and does not close it, so "[]" is
// unterminated while "[]]" matches "]". In "[a\]" the backslash takes the closing bracket away.
TEST(Pattern, RefusesWhatFnmatchWouldReadAsSomethingElse) {
  const struct {
    std::string pattern;
    const char* error;
  } cases[] = {
      {"main[", "unterminated \"[\" class"},
      {"[abc", "unterminated \"[\" class"},
      {"[]", "unterminated \"[\" class"},
      {"[!]", "unterminated \"[\" class"},
      {"[a\\]", "unterminated \"[\" class"},
      {"[[:alpha:]", "unterminated \"[\" class"},
      {"[[:nope:]]", "unknown character class \"nope\""},
      {"main\\", "ends with a lone \"\\\""},
      {std::string("ma\0in", 5), "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto compiled = Pattern::compile(c.pattern);
    ASSERT_FALSE(compiled) << c.pattern;
    EXPECT_TRUE(compiled.error().starts_with("invalid glob pattern \"")) << compiled.error();
    EXPECT_NE(compiled.error().find(c.error), std::string::npos) << compiled.error();
  }
}

}  // namespace
