/*
 * Helpers that run programs and a web server around the engine's tests. Child forks a program,
 * collects its output in a buffer and hands it out by lines, measuring its waits against a
 * steady-clock deadline. HttpServer answers on a thread of its own; the request log it shares with
 * the test is guarded by a mutex, and a byte on a second pipe tells the thread to stop. The free
 * functions search PATH and /proc and capture a command's output.
 */
#include "engine_chromium/chromium_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace engine_test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Less than one
// millisecond left counts as 0.
int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A file that cannot be opened reads as an empty string. Reading to the end instead of asking for
// the size matters for /proc, whose files report a size of 0.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& stderr_path)
    : stderr_path_(stderr_path) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the tests start; a stray copy of a write
  // end would hold back the end of input. The copies dup2 makes on 0, 1 and 2 lack the flag and so
  // survive execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the list by this null pointer.
  args.push_back(nullptr);
  const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    // Added to the inherited environment, replacing variables of the same name.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // execv does not search PATH, so argv[0] has to be a path.
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
    // from the parent; 127 is what shells report for a command not found.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept out[1], reading would never see the end of the
  // output.
  if (err >= 0) ::close(err);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // Once the process is reaped its number may belong to another one, so it must not be signalled
  // again.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> Child::line(std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  for (;;) {
    // The buffer is searched before reading: if one read brings "a\nb\n", this call returns "a"
    // and the next returns "b" without touching the pipe. Text after the last newline is not
    // returned when the output ends.
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string text = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return text;
    }
    if (out_ < 0) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    if (poll(&ready, 1, remaining_ms(end)) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_);
      // Marks the output as ended, so later calls return at once and the destructor does not close
      // the descriptor twice.
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool Child::wait_for(const std::string& wanted, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  // The lines share one deadline, so steady chatter cannot stretch the bound. Lines passed over
  // are consumed and cannot be read again.
  while (auto text = line(std::chrono::milliseconds(remaining_ms(end)))) {
    if (*text == wanted) return true;
  }
  return false;
}

void Child::write(const std::string& text) {
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

// The child sees the end of its input. Calling this twice is harmless, and later writes do
// nothing.
void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Child::wait(std::chrono::milliseconds bound) {
  if (reaped_) return status_;
  const auto end = Clock::now() + bound;
  int status = 0;
  // With WNOHANG, 0 means the child is still running.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (remaining_ms(end) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return status_ = -1;
    }
    usleep(10000);
  }
  reaped_ = true;
  // Death by a signal is reported as shells do: SIGTERM, number 15, gives 143. The result is kept,
  // since a process can be reaped only once.
  return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Child::error_output() const {
  return read_whole(stderr_path_);
}

HttpServer::HttpServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for url().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the test HTTP server");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the stop pipe at once.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  (void)!::write(stop_[1], "x", 1);
  // Joining comes before the closes, so the thread never polls a descriptor that is already
  // closed.
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// One request per connection, answered and closed: enough for a browser.
void HttpServer::serve() {
  for (;;) {
    pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) continue;
    // Looked at before the listener, so waiting connections do not delay the stop.
    if (ready[1].revents) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that connects and sends nothing would otherwise block this single thread for good.
    timeval bound{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    const size_t first = request.find(' ');
    // For "GET /a?b=1 HTTP/1.1" the two blanks enclose the target "/a?b=1"; the page is then
    // looked up as "/a".
    const size_t second = request.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      ::close(client);
      continue;
    }
    const std::string target = request.substr(first + 1, second - first - 1);
    {
      // Recorded before the answer goes out, so a page that has arrived is already in requests().
      // pages_ needs no lock, as it does not change once the thread runs.
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
    }
    const std::string path = target.substr(0, target.find('?'));
    const auto found = pages_.find(path);
    const Page page = found != pages_.end() ? found->second : Page{404, "not found"};
    const std::string answer = "HTTP/1.1 " + std::to_string(page.status) +
                               " X\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                               "Connection: close\r\nContent-Length: " +
                               std::to_string(page.body.size()) + "\r\n\r\n" + page.body;
    (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry in PATH means the current folder.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for names that are not numbers, so "self" and the like are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    // Arguments are separated by NUL bytes here, so the text must lie within a single argument. A
    // process that has just ended reads as empty.
    std::string command = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    // A zombie has an empty command line and holds nothing.
    if (command.find(text) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

bool wait_until_none(const std::string& text, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  // The table is looked at before the time, so a bound of 0 still makes one check.
  while (!processes_with(text).empty()) {
    if (remaining_ms(end) == 0) return false;
    usleep(50000);
  }
  return true;
}

// Only standard output is returned; a command that cannot be started looks like one that printed
// nothing.
std::string run_output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

}  // namespace engine_test
