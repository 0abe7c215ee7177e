// Runs the engine folder search and prints CEF_PATH as raw bytes, or "<unset>".
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "main/engine_folder.hpp"

int main() {
  find_engine_folder();
  const char* value = std::getenv("CEF_PATH");
  const std::string_view out = value ? std::string_view(value) : std::string_view("<unset>");
  return ::write(STDOUT_FILENO, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
