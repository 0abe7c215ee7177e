/*
 * Writes each report as one line to standard error and, when a path is set, to the log file; a log
 * that cannot be opened or written is passed over silently.
 */
#include "platform/engine/engine_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace engine {
namespace {

std::string& log_path() {
  static std::string path;
  return path;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  // A write may take only part of the text, so continue where it stopped.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void set_report_log(const std::string& path) {
  log_path() = path;
}

void report(const std::string& text) {
  const std::string line = "[engine] " + text + "\n";
  std::fflush(stderr);
  write_all(STDERR_FILENO, line);
  if (log_path().empty()) return;
  const int fd = open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line);
  close(fd);
}

}  // namespace engine
