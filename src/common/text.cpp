/*
 * Checks and repairs UTF-8, joins and splits paths, and reads the environment and the executable's
 * path. One decoder, sequence_length, serves both the strict check and the lossy conversion, so
 * the two agree on what is well formed. Absent or unusable values come back as an empty optional,
 * and the functions keep no state of their own.
 */
#include "common/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the length of the
// maximal ill-formed subpart to replace (Unicode's "substitution of maximal subparts").
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The second byte's range is narrowed for four lead bytes: E0 and F0 bar overlong forms, ED
    // bars surrogates, and F4 bars values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // For E2 82 41 the byte 82 fits and `bad` becomes 2, then 41 fails: lossy_utf8 writes one
  // replacement and goes on at "A".
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      // The byte that broke the sequence starts the next one.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Both "/tmp" and "/tmp/" joined with "x" give "/tmp/x"; an empty folder gives the name alone.
std::string path_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/a/b" gives "/a" and "/a" gives "/", while "/" and a path without a slash have no parent.
std::optional<std::string> parent_folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) {
    if (path.size() == 1) return std::nullopt;
    return std::string("/");
  }
  return std::string(path.substr(0, slash));
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

// Ill-formed text looks the same to the caller as an unset variable; env_bytes keeps the two
// apart.
std::optional<std::string> env_text(const char* name) {
  auto value = env_bytes(name);
  if (value && !is_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> executable_path(std::string* error) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      if (error) *error = os_error_text(errno);
      return std::nullopt;
    }
    // readlink cuts a long path silently and adds no ending zero, so a completely filled buffer
    // may hold a cut path and the read is repeated with twice the room.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace common
