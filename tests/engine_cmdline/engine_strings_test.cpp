// Engine strings through the exported C API: conversions, ownership and string lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace {

// Takes the range from length and not from the closing NUL, so a NUL inside the text survives. A
// null str with length 0 gives an empty range.
std::u16string units_of(const cef_string_t& text) {
  return std::u16string(text.str, text.str + text.length);
}

struct RoundTrip {
  std::string utf8;
  std::u16string utf16;
};

// Sizes are passed explicitly both ways, so the text a, NUL, b counts as three units and is not
// cut at the NUL. U+1F600 goes from four bytes to two units and back to four bytes.
TEST(EngineStrings, WellFormedTextRoundTrips) {
  const std::vector<RoundTrip> cases = {
      {"", u""},
      {"abc", u"abc"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    cef_string_t wide{};
    ASSERT_NE(cef_string_utf8_to_utf16(c.utf8.data(), c.utf8.size(), &wide), 0);
    EXPECT_EQ(units_of(wide), c.utf16);
    // Holds for the empty text too: it gets a buffer with just the NUL, so str[0] can be read.
    ASSERT_NE(wide.str, nullptr);
    EXPECT_EQ(wide.str[wide.length], 0) << "engine strings end in NUL";
    cef_string_utf8_t narrow{};
    ASSERT_NE(cef_string_utf16_to_utf8(wide.str, wide.length, &narrow), 0);
    EXPECT_EQ(std::string(narrow.str, narrow.length), c.utf8);
    cef_string_utf8_clear(&narrow);
    cef_string_utf16_clear(&wide);
    EXPECT_EQ(wide.str, nullptr);
    EXPECT_EQ(wide.length, 0u);
    // The dtor field has to be reset with the others, so that a second clear finds nothing left to
    // free.
    EXPECT_EQ(wide.dtor, nullptr);
  }
}

TEST(EngineStrings, IllFormedUtf8FailsAndLeavesOutputEmpty) {
  const std::vector<std::string> cases = {
      "\x80",              // lone continuation byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong slash
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "ok\xE2\x82",        // cut short
      "\xFF",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    // Output that held a text before: the failed conversion frees it and leaves it empty.
    cef_string_t out{};
    // Fills the output first, so the checks below can tell an emptied string from one that was
    // never written.
    ASSERT_NE(cef_string_utf8_to_utf16("old", 3, &out), 0);
    // Failure is for the whole text: the case that starts with ok leaves no output, although its
    // first two bytes are valid.
    EXPECT_EQ(cef_string_utf8_to_utf16(bytes.data(), bytes.size(), &out), 0);
    EXPECT_EQ(out.str, nullptr);
    EXPECT_EQ(out.length, 0u);
    cef_string_utf16_clear(&out);
  }
}

// Covers a high surrogate alone, a low one alone, and a high one followed by an ordinary letter.
// Unlike the command line, which substitutes U+FFFD, this conversion refuses the text.
TEST(EngineStrings, UnpairedSurrogateFailsUtf16ToUtf8) {
  const std::vector<std::u16string> cases = {
      std::u16string(1, u'\xD800'),
      std::u16string(1, u'\xDC00'),
      u"a" + std::u16string(1, u'\xD83D') + u"b",
  };
  for (const auto& units : cases) {
    // The function takes the engine's own char16 type, so the units are converted one by one into
    // a buffer of that type.
    const std::vector<char16> raw(units.begin(), units.end());
    cef_string_utf8_t out{};
    EXPECT_EQ(cef_string_utf16_to_utf8(raw.data(), raw.size(), &out), 0);
    EXPECT_EQ(out.str, nullptr);
    cef_string_utf8_clear(&out);
  }
}

// A null source counts as an empty text when its length is 0 and succeeds; with length 2 it fails.
// A null output fails as well, and the clear and free functions accept null.
TEST(EngineStrings, NullInputsAreHandled) {
  cef_string_t out{};
  EXPECT_NE(cef_string_utf8_to_utf16(nullptr, 0, &out), 0);
  EXPECT_EQ(out.length, 0u);
  cef_string_utf16_clear(&out);
  EXPECT_EQ(cef_string_utf8_to_utf16(nullptr, 2, &out), 0);
  EXPECT_EQ(cef_string_utf8_to_utf16("a", 1, nullptr), 0);
  cef_string_utf16_clear(nullptr);
  cef_string_utf8_clear(nullptr);
  cef_string_userfree_utf16_free(nullptr);
}

TEST(EngineStrings, ClearLeavesBorrowedBufferAlone) {
  char16 borrowed[] = {u'x', 0};
  // The third field, dtor, is null, which marks the buffer as not owned. Clearing may reset the
  // struct but must not free the pointer, which is an array on the stack here.
  cef_string_t text{borrowed, 1, nullptr};
  cef_string_utf16_clear(&text);
  EXPECT_EQ(text.str, nullptr);
  EXPECT_EQ(borrowed[0], u'x');
}

TEST(EngineStringList, KeepsCopiesInOrder) {
  cef_string_list_t list = cef_string_list_alloc();
  ASSERT_NE(list, nullptr);
  for (const char* word : {"one", "", "three"}) {
    cef_string_t item{};
    ASSERT_NE(cef_string_utf8_to_utf16(word, std::char_traits<char>::length(word), &item), 0);
    cef_string_list_append(list, &item);
    cef_string_utf16_clear(&item);  // the list holds its own copy
  }
  ASSERT_EQ(cef_string_list_size(list), 3u);
  const std::u16string expected[] = {u"one", u"", u"three"};
  cef_string_t value{};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(cef_string_list_value(list, i, &value), 0);
    EXPECT_EQ(units_of(value), expected[i]);
  }
  // Valid indexes are 0 to 2, so 3 is the first one past the end and gives 0.
  EXPECT_EQ(cef_string_list_value(list, 3, &value), 0);
  // Frees what the successful reads left in value; the list holds its own copies and is freed
  // separately.
  cef_string_utf16_clear(&value);
  cef_string_list_free(list);
  EXPECT_EQ(cef_string_list_size(nullptr), 0u);
}

}  // namespace
