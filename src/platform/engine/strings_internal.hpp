// UTF-8 and UTF-16 helpers shared by the engine library's own files; not exported.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/engine.h"

namespace engine {

// The UTF-8 bytes as UTF-16, or nothing when they are not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);
// The UTF-8 bytes as UTF-16, each maximal ill-formed subsequence replaced by one U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view utf8);

// The UTF-16 text as UTF-8, or nothing when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);
// The UTF-16 text as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// An engine string's text as UTF-8 (lossy); a null string or one without text is empty.
std::string text_of(const cef_string_t* text);

// Replaces what `out` holds by an owned copy of `text`; false when memory runs out, which
// leaves `out` empty.
bool assign(cef_string_t* out, std::u16string_view text);

// A new engine-allocated string holding the UTF-8 text (lossy), for the caller to free with
// cef_string_userfree_utf16_free; null when memory runs out.
cef_string_userfree_t userfree_from(std::string_view utf8);

}  // namespace engine
