// The display platform of a browser, read from a stand-in process tree: `sh` processes that
// carry the arguments a browser and its subprocesses would.
#include "platform/engine/display_platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace engine {
// GoogleTest finds PrintTo through the namespace of its argument, so it has to be in engine for
// failures to show the platform's name.
void PrintTo(DisplayPlatform platform, std::ostream* out) {
  *out << display_platform_name(platform);
}
}  // namespace engine

namespace {

using engine::DisplayPlatform;

// One process of the tree: its arguments (the first is its name) and its children.
struct Node {
  std::vector<std::string> argv;
  std::vector<Node> children;
};

// Nothing is special to the shell inside single quotes except the quote itself, so that one closes
// the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each process starts its children, reports on descriptor 4 that it runs with its own
// arguments, holds until descriptor 3 reaches its end, and then reaps its children.
std::string script_of(const Node& node);
// Calls script_of, which calls this again for each child, so a grandchild's text is quoted once
// more at each level and unwrapped by one shell at a time. The arguments after the script become
// $0, $1 and so on: the script never uses them, but they stand in the process's argument list,
// where the lookup can read them.
std::string command_of(const Node& node) {
  std::string command = "sh -c " + quoted(script_of(node));
  for (const std::string& arg : node.argv) command += " " + quoted(arg);
  return command;
}
std::string script_of(const Node& node) {
  std::string script;
  // The & already ends the command, so no semicolon may follow it; "& ;" would be a syntax error
  // in sh.
  for (const Node& child : node.children) script += command_of(child) + " & ";
  return script + "echo >&4; read x <&3; wait";
}
// Includes the node itself, since the root reports too. The result is the number of bytes the
// constructor waits for, one newline from each echo.
size_t count(const Node& node) {
  size_t total = 1;
  for (const Node& child : node.children) total += count(child);
  return total;
}

// The tree, running; dropped, it ends and every process in it is reaped by its parent.
class FakeTree {
 public:
  explicit FakeTree(const Node& root) {
    int hold[2], ready[2];
    // Close-on-exec keeps the other pipe ends out of the shells. A shell that inherited the write
    // end of hold would keep it open, and the end of file that stops the tree would not come.
    if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    std::vector<std::string> texts = {"sh", "-c", script_of(root)};
    texts.insert(texts.end(), root.argv.begin(), root.argv.end());
    // Built before the fork, so the child allocates nothing. The pointers lead into texts, which
    // must not change from here on.
    std::vector<char*> args;
    for (auto& text : texts) args.push_back(text.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Duplicated first: an end already on 3 or 4 would keep close-on-exec.
      const int hold_read = ::dup(hold[0]), ready_write = ::dup(ready[1]);
      ::dup2(hold_read, 3);
      ::dup2(ready_write, 4);
      ::execv("/bin/sh", args.data());
      ::_exit(127);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    // The parent keeps the sole write end after the exec, so the tree runs until this descriptor
    // is closed.
    hold_ = hold[1];
    // Every process has run once it has written its byte.
    size_t left = count(root);
    // The time limit of ten seconds applies to each wait, not to the whole start. If all writers
    // exit early, or the fork failed, read gives 0 and the loop stops with bytes still missing.
    pollfd wait_ready{ready[0], POLLIN, 0};
    while (left > 0 && ::poll(&wait_ready, 1, 10'000) == 1) {
      char bytes[64];
      const ssize_t got = ::read(ready[0], bytes, sizeof bytes);
      if (got <= 0) break;
      // One read can collect bytes from several processes. The min keeps the unsigned count from
      // wrapping below zero.
      left -= std::min(left, static_cast<size_t>(got));
    }
    ::close(ready[0]);
    running_ = left == 0;
  }
  // Closing hold_ has to come first: it ends the read in every shell, then each one waits for its
  // children and exits, from the leaves up to the root. Waiting before the close would just run
  // into the deadline.
  ~FakeTree() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      // A tree that is still there after ten seconds is killed as a group. setpgid made the root
      // its leader, and the shells it started belong to the same group.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      ::usleep(10'000);
    }
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool running_ = false;
};

struct Case {
  const char* what;
  Node browser;
  DisplayPlatform expected;
};

// In the first case the browser asks for x11, but the GPU process two levels down has wayland, so
// wayland is the answer: the search goes below direct children and leaves out the root's own
// switch. In the rewritten case the switch sits inside one long argument, where the (X11) of the
// user agent must not be taken for a platform.
TEST(DisplayPlatform, ComesFromTheBrowsersSubprocessesNotItsOwnSwitches) {
  const Node gpu_wayland{{"gpu", "--type=gpu-process", "--ozone-platform=wayland"}, {}};
  const Case cases[] = {
      {"GPU process below a zygote; the browser was asked for x11",
       {{"browser", "--ozone-platform=x11"},
        {{{"zygote", "--type=zygote"}, {gpu_wayland}}, {{"utility", "--type=utility"}, {}}}},
       DisplayPlatform::wayland},
      {"browser without the switch, renderer with x11",
       {{"browser"}, {{{"renderer", "--type=renderer", "--ozone-platform=x11"}, {}}}},
       DisplayPlatform::x11},
      {"a subprocess whose command line Chromium rewrote as one text",
       {{"browser"},
        {{{"zygote --type=zygote"},
          {{{"chromium --type=gpu-process --user-agent=A (X11) --ozone-platform=wayland --x"},
            {}}}}}},
       DisplayPlatform::wayland},
      {"headless",
       {{"browser"}, {{{"gpu", "--ozone-platform=headless"}, {}}}},
       DisplayPlatform::headless},
      {"a platform of another name",
       {{"browser"}, {{{"gpu", "--ozone-platform=drm"}, {}}}},
       DisplayPlatform::unknown},
      {"only the browser names one",
       {{"browser", "--ozone-platform=wayland"}, {{{"zygote", "--type=zygote"}, {}}}},
       DisplayPlatform::unknown},
      {"no subprocess yet", {{"browser", "--ozone-platform=x11"}, {}}, DisplayPlatform::unknown},
      {"a look-alike argument",
       {{"browser"}, {{{"gpu", "--ozone-platform-hint=wayland"}, {}}}},
       DisplayPlatform::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTree tree(c.browser);
    // Asserted before the lookup, because a process that has not yet run its shell doesn't show
    // its arguments, and the result would depend on timing.
    ASSERT_TRUE(tree.running());
    EXPECT_EQ(engine::display_platform_of(tree.pid()), c.expected);
  }
}

// Both trees run at once, and ours has a subprocess without the switch. The second lookup proves
// that wayland was there to be found, so the unknown for ours comes from keeping the trees apart.
TEST(DisplayPlatform, AnotherProcessTreeDoesNotCount) {
  FakeTree other({{"browser"}, {{{"gpu", "--ozone-platform=wayland"}, {}}}});
  FakeTree ours({{"browser"}, {{{"zygote", "--type=zygote"}, {}}}});
  ASSERT_TRUE(other.running() && ours.running());
  EXPECT_EQ(engine::display_platform_of(ours.pid()), DisplayPlatform::unknown);
  EXPECT_EQ(engine::display_platform_of(other.pid()), DisplayPlatform::wayland);
}

TEST(DisplayPlatform, AnEndedBrowserIsUnknown) {
  pid_t gone = -1;
  {
    // The inner scope ends the tree and reaps its root before the lookup, so gone no longer names
    // a process from this test.
    FakeTree tree({{"browser"}, {{{"gpu", "--ozone-platform=x11"}, {}}}});
    ASSERT_TRUE(tree.running());
    gone = tree.pid();
  }
  EXPECT_EQ(engine::display_platform_of(gone), DisplayPlatform::unknown);
  EXPECT_EQ(engine::display_platform_of(0), DisplayPlatform::unknown);
}

}  // namespace
