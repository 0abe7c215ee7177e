// Text and path helpers shared by every part of the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Folder and name with one "/" between them, unless the folder is empty or already ends in
// "/". Nothing is normalised: ".." stays and no link is resolved.
std::string path_join(std::string_view folder, std::string_view name);

// The folder part of a path (everything before the last "/"), or nothing when the path has
// no "/" or is the root itself.
std::optional<std::string> parent_folder(std::string_view path);

// An operating-system error as users see it: "{message} (os error {number})".
std::string os_error_text(int error_number);

// A variable read as text: present and valid UTF-8 (an empty value counts), else nothing.
std::optional<std::string> env_text(const char* name);

// A variable read as raw bytes: present, whatever its bytes.
std::optional<std::string> env_bytes(const char* name);

// The running executable's path, links resolved, or the lookup's error text.
std::optional<std::string> executable_path(std::string* error = nullptr);

}  // namespace common
