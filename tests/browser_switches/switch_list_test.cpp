// The switch list's name rule and its three operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "browser/switch_list.hpp"
#include "browser_switches/list_text.hpp"

namespace {

using browser::SwitchList;
using browser_test::texts_of;
using Texts = std::vector<std::string>;

// Hyphens are cut from the front only, up to the first other character: "--a-b-" gives "a-b-" and
// "-- a" stops at the space. An "=" is not parsed, so "--a=b" is named "a=b".
TEST(SwitchName, DropsEveryLeadingHyphenAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--a", "a"},
      {"-a", "a"},
      {"---a", "a"},
      {"a", "a"},
      {"", ""},
      {"---", ""},
      {"--a=b", "a=b"},
      {"--a-b-", "a-b-"},
      {"-- a", " a"},
      {"--/a", "/a"},
      {"\xE2\x80\x90x", "\xE2\x80\x90x"},  // U+2010 is no hyphen-minus
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(browser::switch_name(text), name) << text;
}

// A nullopt `before` is an entry without a value, which differs from an empty one: adding "X" to
// nullopt gives "X", while adding it to "" gives ",X".
struct ExtendCase {
  std::optional<std::string> before;
  std::string item;
  std::optional<std::string> after;
};

// Pieces between commas are trimmed for the comparison only; the stored value keeps its spacing.
// The item is compared whole, so "X,Y" equals neither piece of "X,Y" and is joined again as
// "X,Y,X,Y".
TEST(ExtendSwitchValue, JoinsItemUnlessATrimmedPieceEqualsIt) {
  const std::vector<ExtendCase> cases = {
      {std::nullopt, "X", "X"},
      {"X", "Y", "X,Y"},
      {"X", "X", "X"},
      {"X, Y", "Y", "X, Y"},
      {" X ", "X", " X "},
      {"X", " X", "X, X"},  // the item itself is not trimmed
      {"", "X", ",X"},
      {"X,", "Y", "X,,Y"},
      {"X,Y", "X,Y", "X,Y,X,Y"},
      {"X,\t\n\v\f\rY \xC2\x85", "Y", "X,\t\n\v\f\rY \xC2\x85"},
      {"\xE3\x80\x80X\xE2\x80\xA8,Z", "X", "\xE3\x80\x80X\xE2\x80\xA8,Z"},
      {"X\xE2\x80\x8B", "X", "X\xE2\x80\x8B,X"},  // U+200B is not white space
      {"X,", "", "X,"},                           // an empty piece equals an empty item
      {"x", "X", "x,X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.before) + " + " + c.item);
    SwitchList list = {{"--disable-features", c.before}};
    browser::extend_switch_value(list, "disable-features", c.item);
    // Must hold before list[0] is read, and shows that the value was extended in place instead of
    // in a new entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "--disable-features");
    EXPECT_EQ(list[0].value, c.after);
  }
}

// "-f" has the name "f" too and already holds "B", yet "--f" still gets it: a later entry of the
// same name is neither searched nor changed.
TEST(ExtendSwitchValue, ChangesOnlyTheFirstEntryOfTheName) {
  SwitchList list = {{"--other", "Y"}, {"--f", "A"}, {"-f", "B"}};
  browser::extend_switch_value(list, "f", "B");
  EXPECT_EQ(texts_of(list), (Texts{"--other=Y", "--f=A,B", "-f=B"}));
}

// Names are case-sensitive, so the first call appends "--disable-features=B" with two hyphens. The
// second call finds that entry and joins "C" to it.
TEST(ExtendSwitchValue, AppendsAnEntryWhenNoNameMatches) {
  SwitchList list = {{"--Disable-features", "A"}};
  browser::extend_switch_value(list, "disable-features", "B");
  browser::extend_switch_value(list, "disable-features", "C");
  EXPECT_EQ(texts_of(list), (Texts{"--Disable-features=A", "--disable-features=B,C"}));
}

enum class Op { append_if_absent, set_if_absent };

// The loop passes "v" to every set operation, so "=v" in `after` marks an entry that the call
// itself added.
struct IfAbsentCase {
  SwitchList before;
  Op op;
  std::string name;
  Texts after;
};

// The name alone decides; a present entry keeps its value or lack of one. The name argument is not
// stripped: "--a" does not match the entry named "a" and is appended behind two more hyphens as
// "----a".
TEST(IfAbsentOperations, AppendOnlyWhenNoEntryHasTheName) {
  const std::vector<IfAbsentCase> cases = {
      {{}, Op::append_if_absent, "a", {"--a"}},
      {{}, Op::set_if_absent, "a", {"--a=v"}},
      {{{"---a", std::nullopt}}, Op::append_if_absent, "a", {"---a"}},
      {{{"--a", std::nullopt}}, Op::set_if_absent, "a", {"--a"}},  // keeps its lack of value
      {{{"--a", "x"}}, Op::set_if_absent, "a", {"--a=x"}},
      {{{"a", std::nullopt}}, Op::append_if_absent, "a", {"a"}},  // a bare text matches too
      {{{"--a", std::nullopt}}, Op::append_if_absent, "--a", {"--a", "----a"}},
      {{{"--A", std::nullopt}}, Op::set_if_absent, "a", {"--A", "--a=v"}},
      {{{"--a", std::nullopt}, {"--a", "1"}}, Op::append_if_absent, "a", {"--a", "--a=1"}},
      {{{"---", "x"}}, Op::append_if_absent, "", {"---=x"}},  // all hyphens: the empty name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(texts_of(c.before)) + " " + c.name);
    // The operations edit the list they are given, and the case is const, so each works on a copy.
    SwitchList list = c.before;
    if (c.op == Op::append_if_absent) {
      browser::append_switch_if_absent(list, c.name);
    } else {
      browser::set_switch_value_if_absent(list, c.name, "v");
    }
    EXPECT_EQ(texts_of(list), c.after);
  }
}

TEST(IfAbsentOperations, EmptyValueStaysAValue) {
  SwitchList list;
  browser::set_switch_value_if_absent(list, "remote-debugging-port", "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "--remote-debugging-port");
  // Compared as an optional, because an entry with no value would be a different result from one
  // with an empty value.
  EXPECT_EQ(list[0].value, std::optional<std::string>(""));
}

}  // namespace
