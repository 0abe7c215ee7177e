// A stand-in for Chromium that answers every DevTools command on descriptors 3 and 4 with
// an empty result. FAKE_CHROMIUM_MODE: "exit" ends at once with a message, as Chromium
// does without a display; "stubborn" ignores Browser.close and SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(2);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--app=", 6) == 0) return 0;
  }
  const char* mode_setting = std::getenv("FAKE_CHROMIUM_MODE");
  const std::string mode = mode_setting ? mode_setting : "";
  if (mode == "exit") {
    std::fprintf(stderr, "Missing X server or $DISPLAY\n");
    return 1;
  }
  const bool stubborn = mode == "stubborn";
  if (stubborn) signal(SIGTERM, SIG_IGN);

  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(3, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\0')) != std::string::npos) {
      const auto command = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (command.is_discarded() || !command.contains("id")) continue;
      const std::string method = command.value("method", "");
      if (method == "Browser.close" && stubborn) continue;
      nlohmann::json answer{{"id", command["id"]}, {"result", nlohmann::json::object()}};
      if (method == "Browser.getVersion") answer["result"]["product"] = "FakeChromium/1";
      write_all(4, answer.dump() + std::string(1, '\0'));
      if (method == "Browser.close") return 0;
    }
  }
}
