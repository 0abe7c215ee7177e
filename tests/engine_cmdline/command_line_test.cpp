// The engine command line: parsing as Chromium reads argv, lookups, appends, the argv it
// gives back and its reference count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace {

using Strings = std::vector<std::string>;

// The result is a copy, so it stays valid after the UTF-8 buffer is cleared.
std::string utf8_of(const cef_string_t* text) {
  cef_string_utf8_t out{};
  EXPECT_NE(cef_string_utf16_to_utf8(text->str, text->length, &out), 0);
  // Building a std::string from a null pointer is undefined, so a null buffer is swapped for an
  // empty text first.
  std::string result(out.str == nullptr ? "" : out.str, out.length);
  cef_string_utf8_clear(&out);
  return result;
}

// Takes ownership of an engine-allocated string.
std::string take(cef_string_userfree_t text) {
  EXPECT_NE(text, nullptr);
  // EXPECT_NE only records the failure and goes on, so this return keeps the null from being
  // dereferenced below.
  if (text == nullptr) return "<null>";
  std::string result = utf8_of(text);
  cef_string_userfree_utf16_free(text);
  return result;
}

// An engine string for the duration of one call.
class Text {
 public:
  // Used as a temporary in a call's arguments, the object lives until the full expression ends, so
  // the pointer from get() is valid during that call but must not be kept.
  explicit Text(const std::string& utf8) {
    EXPECT_NE(cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &text_), 0);
  }
  ~Text() { cef_string_utf16_clear(&text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const cef_string_t* get() const { return &text_; }

 private:
  cef_string_t text_{};
};

Strings list_of(cef_command_line_t* line, void (*getter)(cef_command_line_t*, cef_string_list_t)) {
  cef_string_list_t list = cef_string_list_alloc();
  getter(line, list);
  Strings result;
  // One item serves every index. Each text is copied out before the next value overwrites it, and
  // the single clear after the loop frees what the last one left.
  cef_string_t item{};
  for (size_t i = 0; i < cef_string_list_size(list); ++i) {
    EXPECT_NE(cef_string_list_value(list, i, &item), 0);
    result.push_back(utf8_of(&item));
  }
  cef_string_utf16_clear(&item);
  cef_string_list_free(list);
  return result;
}

Strings argv_of(cef_command_line_t* line) {
  return list_of(line, line->get_argv);
}
Strings arguments_of(cef_command_line_t* line) {
  return list_of(line, line->get_arguments);
}

// The reference from cef_command_line_create, released when the test ends.
class CommandLine : public testing::Test {
 protected:
  ~CommandLine() override { line_->base.release(&line_->base); }

  void parse(const Strings& args) {
    // Holds pointers into args and no copies, so args has to outlive the init_from_argv call.
    // There is no closing null entry; the count passed along marks the end.
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    line_->init_from_argv(line_, static_cast<int>(argv.size()), argv.data());
  }
  bool has(const std::string& name) { return line_->has_switch(line_, Text(name).get()) != 0; }
  std::string value(const std::string& name) {
    return take(line_->get_switch_value(line_, Text(name).get()));
  }

  // GoogleTest makes a new fixture object for each test, so every test starts with a fresh command
  // line and one reference to it.
  cef_command_line_t* line_ = cef_command_line_create();
};

struct Lookup {
  std::string name;
  std::optional<std::string> value;  // nothing: the switch is absent
};

// expected_argv is the rewritten form, not the input: program, then switches with two hyphens,
// then plain arguments. For example prog x --a y -b=1 comes back as prog --a --b=1 x y.
struct ParseCase {
  Strings argv;
  Strings expected_argv;
  Strings expected_arguments;
  std::vector<Lookup> lookups;
};

// The table also fixes some finer rules. A repeated switch stays twice in the argv, but its lookup
// gives the last value, here 2. Names keep their case. A value begins after the first equals sign,
// so --a=b=c gives b=c. The "--" separator comes back where a plain argument starts with a hyphen,
// as for "-", and is dropped where none does, as for x.
TEST_F(CommandLine, ParsesArgvAsChromiumDoes) {
  const std::vector<ParseCase> cases = {
      {{"prog", "--a=b"}, {"prog", "--a=b"}, {}, {{"a", "b"}}},
      {{"prog", "--a"}, {"prog", "--a"}, {}, {{"a", ""}}},
      {{"prog", "-a"}, {"prog", "--a"}, {}, {{"a", ""}, {"-a", std::nullopt}}},
      {{"prog", "--a="}, {"prog", "--a="}, {}, {{"a", ""}}},
      {{"prog", "--a=b=c"}, {"prog", "--a=b=c"}, {}, {{"a", "b=c"}}},
      {{"prog", "--a=1", "--a=2"}, {"prog", "--a=1", "--a=2"}, {}, {{"a", "2"}}},
      {{"prog", "--Mode=x"}, {"prog", "--Mode=x"}, {}, {{"Mode", "x"}, {"mode", std::nullopt}}},
      // Switches after a plain argument are still read; only "--" stops that.
      {{"prog", "x", "--a", "y", "-b=1"},
       {"prog", "--a", "--b=1", "x", "y"},
       {"x", "y"},
       {{"a", ""}, {"b", "1"}}},
      {{"prog", "--a", "--", "x"}, {"prog", "--a", "x"}, {"x"}, {{"a", ""}}},
      {{"prog", "--", "--a", "-b", "c"},
       {"prog", "--", "--a", "-b", "c"},
       {"--a", "-b", "c"},
       {{"a", std::nullopt}, {"b", std::nullopt}}},
      {{"prog", "--", "--"}, {"prog", "--", "--"}, {"--"}, {}},
      {{"prog", "-"}, {"prog", "--", "-"}, {"-"}, {}},
      {{"prog"}, {"prog"}, {}, {{"a", std::nullopt}}},
  };
  // All cases run on the same line_, so each parse also has to clear away what the case before it
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    parse(c.argv);
    EXPECT_EQ(argv_of(line_), c.expected_argv);
    EXPECT_EQ(arguments_of(line_), c.expected_arguments);
    EXPECT_EQ(line_->has_arguments(line_) != 0, !c.expected_arguments.empty());
    for (const auto& lookup : c.lookups) {
      SCOPED_TRACE(lookup.name);
      EXPECT_EQ(has(lookup.name), lookup.value.has_value());
      // An absent switch and one without a value both read as an empty text, which is why has() is
      // checked separately above.
      EXPECT_EQ(value(lookup.name), lookup.value.value_or(""));
    }
    // What get_argv gives reads back as the same command line.
    const Strings first = argv_of(line_);
    // first is a copy of the texts, so this parse does not read from the command line it is
    // replacing.
    parse(first);
    EXPECT_EQ(argv_of(line_), first);
  }
}

TEST_F(CommandLine, InitFromArgvReplacesEverything) {
  parse({"old", "--a", "x"});
  parse({"new", "--b"});
  EXPECT_EQ(argv_of(line_), (Strings{"new", "--b"}));
  EXPECT_EQ(take(line_->get_program(line_)), "new");
  // With no argv the program entry remains as an empty text, so the list has one empty item
  // instead of none.
  line_->init_from_argv(line_, 0, nullptr);
  EXPECT_EQ(argv_of(line_), (Strings{""}));
  EXPECT_EQ(line_->has_switches(line_), 0);
}

// Switches appended after the plain argument still come out before it, while appended arguments
// follow it: plain, then more.
TEST_F(CommandLine, AppendsKeepOrderAndSeparateEmptyFromAbsentValue) {
  parse({"prog", "plain"});
  line_->append_switch(line_, Text("flag").get());
  // An empty value is kept as a value and written as --empty=, whereas append_switch above gives
  // --flag with no equals sign.
  line_->append_switch_with_value(line_, Text("empty").get(), Text("").get());
  line_->append_switch_with_value(line_, Text("user-agent").get(),
                                  Text("Z/1 (X11) \xC3\xA9").get());
  // The leading hyphens are not part of the stored name: the lookup uses hyphened, and the argv
  // shows two hyphens, not four.
  line_->append_switch(line_, Text("--hyphened").get());
  line_->append_argument(line_, Text("more").get());
  EXPECT_EQ(argv_of(line_),
            (Strings{"prog", "--flag", "--empty=", "--user-agent=Z/1 (X11) \xC3\xA9", "--hyphened",
                     "plain", "more"}));
  EXPECT_TRUE(has("empty"));
  EXPECT_EQ(value("empty"), "");
  EXPECT_TRUE(has("hyphened"));
  EXPECT_EQ(line_->has_switches(line_), 1);
  EXPECT_EQ(line_->is_valid(line_), 1);
}

TEST_F(CommandLine, NullAndIllFormedTextsDoNotBreakIt) {
  // 0xFF can't occur in UTF-8 and 0xC3 is a lead byte with nothing after it. Each turns into one
  // U+FFFD, which is the three bytes EF BF BD.
  parse({"prog", "--bad=\xFF", "\xC3"});
  // Ill-formed bytes from argv come back with U+FFFD rather than vanishing.
  EXPECT_EQ(argv_of(line_), (Strings{"prog", "--bad=\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
  line_->append_argument(line_, nullptr);
  EXPECT_EQ(line_->has_switch(line_, nullptr), 0);
  EXPECT_EQ(take(line_->get_switch_value(line_, nullptr)), "");
  // There is no result to compare; the call only has to return when it is given no list.
  line_->get_argv(line_, nullptr);
}

// The count goes 1, 2 after add_ref, 1 after the first release, then 0. release returns 1 only for
// the call that drops the last reference, and line must not be touched after that.
TEST(CommandLineReferences, LastReleaseFreesIt) {
  cef_command_line_t* line = cef_command_line_create();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->base.size, sizeof(cef_command_line_t));
  EXPECT_EQ(line->base.has_one_ref(&line->base), 1);
  line->base.add_ref(&line->base);
  EXPECT_EQ(line->base.has_one_ref(&line->base), 0);
  EXPECT_EQ(line->base.has_at_least_one_ref(&line->base), 1);
  EXPECT_EQ(line->base.release(&line->base), 0);
  EXPECT_EQ(line->base.has_one_ref(&line->base), 1);
  // The sanitizer build reports a leak if this does not free it.
  EXPECT_EQ(line->base.release(&line->base), 1);
}

}  // namespace
