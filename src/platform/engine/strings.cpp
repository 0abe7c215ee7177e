// Engine strings: UTF-16 texts that own their buffer through a destructor, the conversions
// to and from UTF-8, and string lists.
#include <algorithm>
#include <new>
#include <vector>

#include "platform/engine/strings_internal.hpp"

// What the C API's list handle points to. Items are copies of the appended texts, so the caller's
// strings may be cleared afterwards.
struct _cef_string_list_t {
  std::vector<std::u16string> items;
};

namespace engine {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from `pos` on. An ill-formed sequence gives nothing and `pos` moves past
// its maximal subpart, so a lossy decoder puts one U+FFFD for it.
std::optional<char32_t> next_code_point(std::string_view bytes, size_t& pos) {
  // The caller must pass a `pos` inside the text. The lead byte is consumed even when it proves
  // invalid, which is what keeps the callers' loops moving forward.
  const auto lead = static_cast<unsigned char>(bytes[pos++]);
  if (lead < 0x80) return lead;
  size_t continuation = 0;
  char32_t code = 0;
  // Narrower bounds for the first continuation byte rule out overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2. For C3 A9 the lead
  // leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    code = lead & 0x07;
    // F0 90 80 80 is U+10000, the smallest value that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the largest there is.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < continuation; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    // The byte that does not fit is left unread because it may start a character of its own: E2 82
    // 41 gives one failure for E2 82, and the next call returns 'A'.
    if (byte < low || byte > high) return std::nullopt;
    // Only the first continuation byte has the narrower bounds; later ones may use the full range.
    low = 0x80;
    high = 0xBF;
    code = (code << 6) | (byte & 0x3F);
    ++pos;
  }
  return code;
}

// Expects a valid code point and does not check it. Above U+FFFF the 20 bits left after the
// subtraction are split in two halves: U+1F600 becomes 0xF600, whose upper bits 0x3D and lower
// bits 0x200 give D83D DE00.
void put_utf16(char32_t code, std::u16string& out) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  }
}

// One code point from `pos` on; an unpaired surrogate gives nothing and is passed over.
std::optional<char32_t> next_code_point(std::u16string_view units, size_t& pos) {
  const char16_t unit = units[pos++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  // A low surrogate in first place and a high one at the end of the text both lack a partner.
  if (unit > 0xDBFF || pos >= units.size()) return std::nullopt;
  const char16_t trail = units[pos];
  // The unit after a lone high surrogate stays unread, so D800 0041 gives one failure and then
  // 'A'.
  if (trail < 0xDC00 || trail > 0xDFFF) return std::nullopt;
  ++pos;
  // The reverse of the split in put_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
  return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (trail - 0xDC00);
}

// The lead byte carries the sequence length and the top bits, and each following byte carries six
// more. U+20AC lies below 0x10000 and so takes three bytes: E2 82 AC.
void put_utf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Stored as the `dtor` of strings filled by assign, so that whoever clears one frees the buffer
// with the delete[] that matches its new[].
void free_utf16(char16* text) {
  delete[] text;
}
void free_utf8(char* text) {
  delete[] text;
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  // An upper bound that avoids regrowth: no UTF-8 byte yields more than one UTF-16 unit, and a
  // four-byte sequence yields two.
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const auto code = next_code_point(utf8, pos);
    if (!code) return std::nullopt;
    put_utf16(*code, out);
  }
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();)
    put_utf16(next_code_point(utf8, pos).value_or(kReplacement), out);
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  // Only a starting size, exact for ASCII; a single unit can need up to three bytes, and the
  // string then grows.
  out.reserve(utf16.size());
  for (size_t pos = 0; pos < utf16.size();) {
    const auto code = next_code_point(utf16, pos);
    if (!code) return std::nullopt;
    put_utf8(*code, out);
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t pos = 0; pos < utf16.size();)
    put_utf8(next_code_point(utf16, pos).value_or(kReplacement), out);
  return out;
}

std::string text_of(const cef_string_t* text) {
  if (text == nullptr || text->str == nullptr) return {};
  // Unit by unit: the engine's char16 and char16_t are distinct types.
  return utf16_to_utf8_lossy(std::u16string(text->str, text->str + text->length));
}

// The old content goes first, so `text` must not be a view of the buffer that `out` owns.
bool assign(cef_string_t* out, std::u16string_view text) {
  cef_string_utf16_clear(out);
  // NUL-terminated, as engine strings are, so a caller may read the buffer as a C string.
  auto* buffer = new (std::nothrow) char16[text.size() + 1];
  if (buffer == nullptr) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  out->str = buffer;
  out->length = text.size();
  out->dtor = free_utf16;
  return true;
}

// Makes two allocations, the string struct and its text buffer. If the second fails, the struct is
// deleted, so the caller gets either a complete string or null.
cef_string_userfree_t userfree_from(std::string_view utf8) {
  auto* out = new (std::nothrow) cef_string_utf16_t{};
  if (out == nullptr) return nullptr;
  if (!assign(out, utf8_to_utf16_lossy(utf8))) {
    delete out;
    return nullptr;
  }
  return out;
}

}  // namespace engine

extern "C" {

// Strict conversion: one ill-formed sequence fails the whole text. The output is cleared before
// the input is looked at, so each later failure leaves it empty, and `src` must not lie in the
// buffer that `output` owns. A null `src` is accepted with length 0 and gives an empty string that
// still has a buffer.
CEF_EXPORT int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                                        cef_string_utf16_t* output) {
  if (output == nullptr) return 0;
  cef_string_utf16_clear(output);
  if (src == nullptr && src_len != 0) return 0;
  const auto text = engine::utf8_to_utf16(std::string_view(src == nullptr ? "" : src, src_len));
  if (!text) return 0;
  return engine::assign(output, *text) ? 1 : 0;
}

// Follows the same rules as the opposite conversion; here an unpaired surrogate is what makes it
// return 0.
CEF_EXPORT int cef_string_utf16_to_utf8(const char16* src, size_t src_len,
                                        cef_string_utf8_t* output) {
  if (output == nullptr) return 0;
  cef_string_utf8_clear(output);
  if (src == nullptr && src_len != 0) return 0;
  const auto text =
      engine::utf16_to_utf8(src == nullptr ? std::u16string() : std::u16string(src, src + src_len));
  if (!text) return 0;
  auto* buffer = new (std::nothrow) char[text->size() + 1];
  if (buffer == nullptr) return 0;
  // std::string::copy writes no terminator, so the NUL is added separately in the extra byte
  // allocated for it.
  text->copy(buffer, text->size());
  buffer[text->size()] = '\0';
  output->str = buffer;
  output->length = text->size();
  output->dtor = engine::free_utf8;
  return 1;
}

CEF_EXPORT void cef_string_utf16_clear(cef_string_utf16_t* str) {
  if (str == nullptr) return;
  // A string that does not own its buffer (no dtor) only forgets it.
  if (str->dtor != nullptr && str->str != nullptr) str->dtor(str->str);
  // With all three fields reset, clearing the same string again does nothing, and the struct can
  // be filled anew.
  str->str = nullptr;
  str->length = 0;
  str->dtor = nullptr;
}

CEF_EXPORT void cef_string_utf8_clear(cef_string_utf8_t* str) {
  if (str == nullptr) return;
  if (str->dtor != nullptr && str->str != nullptr) str->dtor(str->str);
  str->str = nullptr;
  str->length = 0;
  str->dtor = nullptr;
}

// Frees the text through its own `dtor` and then the struct with delete, which pairs with the new
// in userfree_from. A string struct on the stack must only be cleared, not passed here.
CEF_EXPORT void cef_string_userfree_utf16_free(cef_string_userfree_t str) {
  if (str == nullptr) return;
  cef_string_utf16_clear(str);
  delete str;
}

CEF_EXPORT cef_string_list_t cef_string_list_alloc(void) {
  return new (std::nothrow) _cef_string_list_t{};
}

CEF_EXPORT size_t cef_string_list_size(cef_string_list_t list) {
  return list == nullptr ? 0 : list->items.size();
}

// Gives the caller a copy that stays valid after the list is freed. On a bad index or a null
// argument `value` keeps what it held.
CEF_EXPORT int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t* value) {
  if (list == nullptr || value == nullptr || index >= list->items.size()) return 0;
  return engine::assign(value, list->items[index]) ? 1 : 0;
}

// A null value or one without text still adds an empty item, so indexes stay in step with the
// append calls.
CEF_EXPORT void cef_string_list_append(cef_string_list_t list, const cef_string_t* value) {
  if (list == nullptr) return;
  if (value == nullptr || value->str == nullptr) {
    list->items.emplace_back();
    return;
  }
  list->items.emplace_back(value->str, value->str + value->length);
}

CEF_EXPORT void cef_string_list_free(cef_string_list_t list) {
  delete list;
}

}  // extern "C"
