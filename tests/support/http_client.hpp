// A little HTTP on the loopback address for tests: a free port, a GET.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

// A loopback port that nothing listened on when asked.
uint16_t free_port();

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// GET on 127.0.0.1; nothing when the connection or the answer fails.
std::optional<HttpAnswer> http_get(uint16_t port, const std::string& path);

}  // namespace test_support
