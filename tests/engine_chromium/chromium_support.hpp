// What the engine's tests start around it: the test programs with pipes on their standard
// streams, a private Xvfb, a small HTTP server, and a look at the process table. Everything
// started is killed and reaped when its object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "support/xvfb.hpp"

namespace engine_test {

using namespace std::chrono_literals;
using test_support::Xvfb;

// A program run with its standard input and output on pipes; standard error is kept in a
// file and read back whole.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& stderr_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, or nothing when it ended or the bound passed first.
  std::optional<std::string> line(std::chrono::milliseconds bound = 30s);
  // Reads lines until one equals `wanted`; false when it never came.
  bool wait_for(const std::string& wanted, std::chrono::milliseconds bound = 30s);
  void write(const std::string& text);
  void close_input();
  // The exit status once it ends within the bound (-1 when killed for running over).
  int wait(std::chrono::milliseconds bound = 30s);
  std::string error_output() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::string stderr_path_;
  bool reaped_ = false;
  int status_ = -1;
};

// Serves canned pages on 127.0.0.1 and records every path asked for.
struct Page {
  int status = 200;
  std::string body;
};
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, Page> pages);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  std::string url(const std::string& path) const;
  // Every request target seen so far (path and query), in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::map<std::string, Page> pages_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The runnable file for a name on PATH, or nothing.
std::optional<std::string> on_path(const std::string& name);

// Processes whose command line holds `text` (a profile folder, say), the caller left out.
std::vector<pid_t> processes_with(const std::string& text);

// Waits until no process holds `text` in its command line; false when some stay past the
// bound.
bool wait_until_none(const std::string& text, std::chrono::milliseconds bound = 10s);

// The standard output of a short command (run through sh), for xprop and the like.
std::string run_output(const std::string& command);

}  // namespace engine_test
