// A stand-in for Chromium that answers every DevTools command on descriptors 3 and 4 with
// an empty result. FAKE_CHROMIUM_MODE: "exit" ends at once with a message, as Chromium
// does without a display; "silent" reads commands and never answers; "exit-after-answer"
// answers the engine's first commands, then ends with status 1 as a crash would;
// "stubborn" ignores Browser.close and SIGTERM; "close-in-setup"
// takes a window through the profile's singleton socket and closes it as soon as the engine
// asks the new page for anything, as a user quick on the close button would.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

void send_message(const nlohmann::json& message) {
  write_all(4, message.dump() + std::string(1, '\0'));
}

// The profile's singleton socket, where the engine hands over a window's address.
int listen_singleton(int argc, char** argv) {
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--user-data-dir=", 16) == 0) profile = argv[i] + 16;
  }
  const std::string path = profile + "/SingletonSocket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (profile.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  // "silent" never answers; "exit-after-answer" answers, then ends as a crash would.
  const bool silent = mode == "silent";
  const bool exit_after_answer = mode == "exit-after-answer";
  if (stubborn) signal(SIGTERM, SIG_IGN);
  const int singleton = mode == "close-in-setup" ? listen_singleton(argc, argv) : -1;

  std::string buffer;
  char chunk[4096];
  for (;;) {
    pollfd ready[2] = {{3, POLLIN, 0}, {singleton, POLLIN, 0}};
    if (poll(ready, singleton >= 0 ? 2 : 1, -1) < 0) continue;
    if (singleton >= 0 && (ready[1].revents & POLLIN)) {
      const int handed = accept(singleton, nullptr, nullptr);
      while (handed >= 0 && read(handed, chunk, sizeof chunk) > 0) {
      }
      if (handed >= 0) close(handed);
      send_message({{"method", "Target.attachedToTarget"},
                    {"params",
                     {{"sessionId", "S1"},
                      {"targetInfo", {{"targetId", "T1"}, {"type", "page"}}},
                      {"waitingForDebugger", true}}}});
    }
    if (!(ready[0].revents & (POLLIN | POLLHUP))) continue;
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
      if (silent) continue;
      if (command.value("sessionId", "") == "S1") {
        // The window is closed before the engine's first word to it is answered.
        send_message({{"method", "Target.detachedFromTarget"},
                      {"params", {{"sessionId", "S1"}, {"targetId", "T1"}}}});
        send_message({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T1"}}}});
        send_message(
            {{"id", command["id"]},
             {"error", {{"code", -32001}, {"message", "Session with given id not found."}}}});
        continue;
      }
      nlohmann::json answer{{"id", command["id"]}, {"result", nlohmann::json::object()}};
      if (method == "Browser.getVersion") answer["result"]["product"] = "FakeChromium/1";
      write_all(4, answer.dump() + std::string(1, '\0'));
      if (method == "Browser.close") return 0;
      if (exit_after_answer && method == "Target.setAutoAttach") {
        std::fprintf(stderr, "Fake crash after the first answers\n");
        return 1;
      }
    }
  }
}
