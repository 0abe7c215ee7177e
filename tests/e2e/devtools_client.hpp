// A page's DevTools WebSocket, for what the HTTP endpoint cannot tell: the value of an
// expression evaluated in the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace e2e {

// One Runtime.evaluate on the page `target_id` through the DevTools endpoint on `port`:
// the result's value (promises awaited), or nothing when the connection, the handshake or
// the answer fails.
std::optional<nlohmann::json> evaluate(uint16_t port, const std::string& target_id,
                                       const std::string& expression);

}  // namespace e2e
