// The built program on a Wayland display: a headless Weston of the test's own, the real
// Chromium and real Node servers. Once with the display step's Wayland switch, once in
// software mode where Chromium picks Wayland by itself while an X server is there too, and
// the X server's windows must stay as they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/devtools_client.hpp"
#include "e2e/shell_fixture.hpp"
#include "support/support.hpp"

// Last: Xlib defines macros (None, Status, Bool) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using e2e::Child;
using e2e::has;
using nlohmann::json;
using namespace std::chrono_literals;

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (::access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A headless Weston on a socket in a runtime folder of its own, ended with its clients (its
// shell and keyboard helpers share its process group) when dropped.
class Weston {
 public:
  Weston(const std::string& runtime_dir, const std::string& log) : runtime_dir_(runtime_dir) {
    ::mkdir(runtime_dir.c_str(), 0700);
    ::chmod(runtime_dir.c_str(), 0700);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--use-pixman",
                                 "--no-config", "--socket=" + socket_, "--width=1920",
                                 "--height=1200", "--idle-time=0"},
        std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", runtime_dir},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"DISPLAY", std::nullopt}},
        log);
    // Ready once the socket takes a connection; a Weston that ends first has failed.
    ready_ = e2e::poll_until(10s, [&] { return accepts() || child_->wait_for(0ms).has_value(); }) &&
             accepts();
  }

  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  const std::string& runtime_dir() const { return runtime_dir_; }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = runtime_dir_ + "/" + socket_;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    std::copy(path.begin(), path.end(), address.sun_path);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::string runtime_dir_;
  std::string socket_ = "mervane-test-wayland";
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Windows on the X server that are not the browser's: another program's, of the classes the
// window code might look for, without an owner process or with another one. Their names,
// size hints and icons must stay as they are.
class StrangerWindows {
 public:
  explicit StrangerWindows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~StrangerWindows() {
    if (display_) XCloseDisplay(display_);
  }
  StrangerWindows(const StrangerWindows&) = delete;
  StrangerWindows& operator=(const StrangerWindows&) = delete;

  bool open() const { return display_ != nullptr; }

  // Maps one window of each kind, named after `when`.
  void map(const std::string& when) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    struct Stranger {
      const char* what;
      const char* instance;
      const char* klass;
      std::optional<unsigned long> owner;
    };
    const Stranger strangers[] = {
        {"without owner", "chromium", "Chromium", std::nullopt},
        {"of our class", "127.0.0.1", "mervane-desktop", std::nullopt},
        {"of another process", "chromium", "Chromium", 1ul},
    };
    for (const Stranger& s : strangers) {
      const std::string name = std::string("stranger ") + s.what + " " + when;
      const Window window =
          XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 800, 500, 0, 0, 0);
      XStoreName(display_, window, name.c_str());
      XClassHint hint{const_cast<char*>(s.instance), const_cast<char*>(s.klass)};
      XSetClassHint(display_, window, &hint);
      if (s.owner) {
        const unsigned long pid = *s.owner;
        XChangeProperty(display_, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
      }
      XMapWindow(display_, window);
      windows_.push_back({window, name});
    }
    XSync(display_, False);
  }

  // What has changed on them, one line per change; empty when they are as they were.
  std::vector<std::string> changes() const {
    std::vector<std::string> found;
    const Atom icon_atom = XInternAtom(display_, "_NET_WM_ICON", False);
    for (const auto& [window, name] : windows_) {
      char* now = nullptr;
      if (!XFetchName(display_, window, &now) || !now || name != now) {
        found.push_back(name + ": title is now " + (now ? now : "(none)"));
      }
      if (now) XFree(now);
      XSizeHints hints{};
      long supplied = 0;
      if (XGetWMNormalHints(display_, window, &hints, &supplied) && (hints.flags & PMinSize)) {
        found.push_back(name + ": minimum size " + std::to_string(hints.min_width) + "x" +
                        std::to_string(hints.min_height));
      }
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, window, icon_atom, 0, 1, False, AnyPropertyType, &type,
                             &format, &items, &after, &data) == Success &&
          type != None) {
        found.push_back(name + ": has an icon");
      }
      if (data) XFree(data);
    }
    return found;
  }

  // Titles of every window on the display, for the check that none is the shell's.
  std::vector<std::string> all_titles() const {
    std::vector<std::string> titles;
    std::vector<Window> pending{DefaultRootWindow(display_)};
    while (!pending.empty()) {
      const Window window = pending.back();
      pending.pop_back();
      char* name = nullptr;
      if (XFetchName(display_, window, &name) && name) titles.emplace_back(name);
      if (name) XFree(name);
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
        pending.insert(pending.end(), children, children + count);
        if (children) XFree(children);
      }
    }
    return titles;
  }

 private:
  Display* display_ = nullptr;
  std::vector<std::pair<Window, std::string>> windows_;
};

// No X server: the display is a Weston of the test's own; a case that wants an X server
// beside it starts one.
class WaylandShell : public e2e::ShellTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare_run());
    if (!on_path("weston")) {
      GTEST_SKIP() << "weston is not installed (scripts/setup.sh installs it)";
    }
    weston_ = std::make_unique<Weston>(dir_ / "runtime", dir_ / "weston.log");
    if (!weston_->ready()) {
      GTEST_SKIP() << "a headless Weston could not start here: "
                   << test_support::read_file(dir_ / "weston.log");
    }
    env_["XDG_RUNTIME_DIR"] = weston_->runtime_dir();
    env_["XDG_SESSION_TYPE"] = "wayland";
    env_["WAYLAND_DISPLAY"] = weston_->socket();
    env_["DISPLAY"] = std::nullopt;
  }

  void TearDown() override {
    shell_.reset();
    weston_.reset();
    ShellTest::TearDown();
  }

  // The warm browser of our profile: neither one of its subprocesses nor a hand-over launch.
  std::optional<pid_t> browser() const {
    for (pid_t pid : e2e::processes_with_argument("--user-data-dir=" + profile())) {
      const auto args = e2e::command_line(pid);
      if (std::none_of(args.begin(), args.end(), [](const std::string& a) {
            return a.starts_with("--type=") || a.starts_with("--app=");
          })) {
        return pid;
      }
    }
    return std::nullopt;
  }

  // The arguments of each of the browser's descendants. Zygote children rewrite their
  // command line as one text joined by spaces, so spaces part arguments too.
  static std::vector<std::vector<std::string>> subprocess_arguments(pid_t browser) {
    std::vector<std::vector<std::string>> found;
    std::vector<pid_t> pending = e2e::children_of(browser);
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      std::vector<std::string> args;
      for (const std::string& text : e2e::command_line(pid)) {
        std::istringstream words(text);
        for (std::string word; words >> word;) args.push_back(word);
      }
      found.push_back(args);
      const auto children = e2e::children_of(pid);
      pending.insert(pending.end(), children.begin(), children.end());
    }
    return found;
  }

  // The first page target, whatever its state: the window is being handed over.
  bool wait_for_any_page() {
    const auto deadline = e2e::Clock::now() + 60s;
    while (e2e::Clock::now() < deadline) {
      if (!pages().empty()) return true;
      ::usleep(10 * 1000);
    }
    return false;
  }

  // The run that both cases share, once launched: the editor on its address, on Wayland, at
  // 1440 by 900, and closing the page ends the shell with 0 and reaps both servers.
  // `browser_switch`: whether the browser itself was given the Wayland switch (the display
  // step) or picked Wayland by itself (software mode).
  void expect_editor_on_wayland(bool browser_switch) {
    auto target = page(editor_page, 60s);
    ASSERT_TRUE(target) << shell_output();
    const std::string url = target->value("url", "");
    const size_t port_end = url.find('/', 17);
    ASSERT_NE(port_end, std::string::npos) << url;
    EXPECT_EQ(url, "http://127.0.0.1:" + url.substr(17, port_end - 17) + "/");

    // The browser was given the Wayland switch or not; every subprocess that names a display
    // platform names Wayland: the one the browser runs on.
    const auto browser_pid = browser();
    ASSERT_TRUE(browser_pid);
    EXPECT_EQ(has(e2e::command_line(*browser_pid), "--ozone-platform=wayland"), browser_switch);
    size_t on_wayland = 0;
    for (const auto& args : subprocess_arguments(*browser_pid)) {
      for (const std::string& arg : args) {
        if (!arg.starts_with("--ozone-platform=")) continue;
        EXPECT_EQ(arg, "--ozone-platform=wayland");
        ++on_wayland;
      }
    }
    EXPECT_GT(on_wayland, 0u);

    // The content area is set once the window is whole, a moment after the load.
    json size;
    e2e::poll_until(10s, [&] {
      size = e2e::evaluate(debug_port_, target->value("id", ""), "[innerWidth, innerHeight]")
                 .value_or(json());
      return size == json::array({1440, 900});
    });
    EXPECT_EQ(size, json::array({1440, 900}));

    const auto both = wait_for_servers(2);
    ASSERT_GE(both.size(), 2u) << shell_output();

    EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
    e2e::reap_if_child(both);
    EXPECT_TRUE(gone(both));
    EXPECT_TRUE(e2e::processes_with_argument("--user-data-dir=" + profile()).empty());
  }

  std::unique_ptr<Weston> weston_;
};

TEST_F(WaylandShell, DisplayStepOpensEditorOnWaylandAndClosingReapsBothServers) {
  launch();
  expect_editor_on_wayland(true);
}

TEST_F(WaylandShell, SoftwareModeBesideAnXServerRunsOnWaylandAndLeavesXWindowsAlone) {
  xvfb_ = std::make_unique<e2e::Xvfb>();
  ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start (is xvfb installed?)";
  StrangerWindows strangers(xvfb_->display());
  ASSERT_TRUE(strangers.open());
  env_["DISPLAY"] = xvfb_->display();
  env_["MERVANE_FORCE_SOFTWARE"] = "1";

  // One set is there before the shell starts; the other appears while its window is handed
  // over, as another program's window may.
  strangers.map("from before");
  launch();
  ASSERT_TRUE(wait_for_any_page()) << shell_output();
  strangers.map("from the start-up");
  expect_editor_on_wayland(false);

  EXPECT_EQ(strangers.changes(), std::vector<std::string>{});
  for (const std::string& title : strangers.all_titles()) {
    EXPECT_EQ(title.find("Zarn Video Editor"), std::string::npos) << title;
  }
}

}  // namespace
