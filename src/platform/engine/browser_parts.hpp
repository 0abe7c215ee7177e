// What the files of the Chromium backend share: its time limits, its probes and a field
// reader for DevTools messages. Private to the backend.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace engine::detail {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr milliseconds kSendTimeout{5000};
inline constexpr milliseconds kWindowTimeout{15000};
inline constexpr const char* kGone = "the browser engine is no longer running";

// The page's size at this moment, for the minimum-size hints.
inline constexpr const char* kSizeProbe = "[innerWidth, innerHeight, devicePixelRatio]";

// The text at `key`, or empty when it is missing or not a text.
inline std::string string_field(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace engine::detail
