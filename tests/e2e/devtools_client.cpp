/*
 * Opens a TCP connection to loopback, upgrades it to a WebSocket, sends one JSON request as a
 * masked text frame, then reads frames until the reply with id 1 arrives. The two helpers hide
 * short writes and short reads from the frame code. One deadline of 10 seconds, set once the
 * connection stands, is shared by the reads of the handshake and of the frames.
 */
#include "e2e/devtools_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends all of `bytes`, or fails.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads exactly `count` bytes before the deadline, or fails.
bool read_exactly(int fd, size_t count, std::string& into, Clock::time_point deadline) {
  // `count` is the size `into` must reach, not the bytes to add: with 10 bytes held and a count of
  // 11, one byte is read.
  while (into.size() < count) {
    // Recomputed each round, so a peer that trickles bytes cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    // Never asks for more than is missing, so bytes of the next frame stay in the socket.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - into.size()), 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

// One Runtime.evaluate on a page through its DevTools WebSocket: the result's value, or
// nothing when the connection, the handshake or the answer fails.
std::optional<json> evaluate(uint16_t port, const std::string& target_id,
                             const std::string& expression) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* owned) {
    ::close(*owned);
    delete owned;
  });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + 10s;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (!send_all(fd, "GET /devtools/page/" + target_id + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: bWVydmFuZS1kZXNrdG9wIQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n")) {
    return std::nullopt;
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, because the first frame may follow the blank line directly and bytes
    // read past it would be lost to the frame loop.
    if (!read_exactly(fd, head.size() + 1, head, deadline)) return std::nullopt;
  }
  if (!head.starts_with("HTTP/1.1 101")) return std::nullopt;

  // A client's frames are masked; the key may be any.
  const std::string message =
      json{
          {"id", 1},
          {"method", "Runtime.evaluate"},
          {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}}
          .dump();
  std::string frame{'\x81'};
  if (message.size() < 126) {
    // The high bit marks a masked frame: 100 bytes give 0xE4.
    frame += static_cast<char>(0x80 | message.size());
  } else {
    // 126 announces a two-byte length, high byte first: 300 bytes give 0xFE 0x01 0x2C.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(message.size() >> 8);
    frame += static_cast<char>(message.size() & 0xff);
  }
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  frame.append(mask, 4);
  for (size_t i = 0; i < message.size(); ++i) frame += static_cast<char>(message[i] ^ mask[i % 4]);
  if (!send_all(fd, frame)) return std::nullopt;

  // The server's frames are not masked; a message may come in several.
  std::string text;
  for (;;) {
    std::string header;
    if (!read_exactly(fd, 2, header, deadline)) return std::nullopt;
    const bool final = header[0] & 0x80;
    const int opcode = header[0] & 0x0f;
    uint64_t length = header[1] & 0x7f;
    if (length >= 126) {
      std::string extended;
      if (!read_exactly(fd, length == 126 ? 2 : 8, extended, deadline)) return std::nullopt;
      length = 0;
      // Big-endian; the cast keeps bytes above 0x7f from sign-extending. 0x01 0x2C gives 300.
      for (char byte : extended) length = length << 8 | static_cast<unsigned char>(byte);
    }
    std::string payload;
    if (!read_exactly(fd, length, payload, deadline)) return std::nullopt;
    if (opcode == 0x8) return std::nullopt;
    // Control frames such as pings may arrive between fragments, so they leave `text` alone. Their
    // payload is already consumed, which keeps the next header aligned.
    if (opcode != 0x1 && opcode != 0x0) continue;
    text += payload;
    if (!final) continue;
    const json answer = json::parse(text, nullptr, false);
    text.clear();
    // Events carry no id and default to 0, so they are passed over, as is text that does not
    // parse.
    if (answer.is_object() && answer.value("id", 0) == 1) {
      if (!answer.contains("result") || !answer["result"].contains("result")) return std::nullopt;
      // A result without a value, such as undefined, becomes JSON null, distinct from nullopt.
      return answer["result"]["result"].value("value", json());
    }
  }
}

}  // namespace e2e
