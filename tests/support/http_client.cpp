/*
 * Gives tests a port number and a plain blocking GET over loopback sockets. The request asks the
 * server to close, but the reader also stops once the announced body is complete. The collected
 * bytes are then split at the first blank line into status and body.
 */
#include "support/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace test_support {

// Binding with port 0 lets the system choose, and getsockname reads the choice. The socket is
// closed again, so the port is not reserved: another process may take it before the caller does.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<HttpAnswer> http_get(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Three seconds for each single send or receive, not for the whole exchange.
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        // Stop at the announced length, in case the server keeps the connection.
        const size_t head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string head = answer.substr(0, head_end);
        // Header names may come in any case, so the search runs on a lower-case copy.
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        const size_t length_at = head.find("content-length:");
        // The 4 is the blank line and the 15 the length of "content-length:"; stoul skips the
        // space after it. With a head of 40 bytes and a length of 5, reading stops at 49 bytes.
        if (length_at != std::string::npos &&
            answer.size() - head_end - 4 >= std::stoul(head.substr(length_at + 15))) {
          break;
        }
      }
    }
  }
  ::close(fd);
  const size_t head_end = answer.find("\r\n\r\n");
  // The shortest usable start is "HTTP/1.1 200", 12 characters, with the status in the three from
  // offset 9.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || head_end == std::string::npos) {
    return std::nullopt;
  }
  return HttpAnswer{std::atoi(answer.substr(9, 3).c_str()), answer.substr(head_end + 4)};
}

}  // namespace test_support
