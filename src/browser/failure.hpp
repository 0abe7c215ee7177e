// The start-up failure report: what a fatal failure on the main thread leaves behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace browser {

// Writes the message as one line on standard error and ends the process with status 101.
[[noreturn]] inline void fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace browser
