// What the engine library promises the shell, seen from outside the built program: the
// window's identity on the X server, the run's end when the browser dies under an open window,
// the shell's own command line kept from the browser, a profile that does not grow from launch
// to launch, a start-up error page far longer than a hand-over message, media permissions,
// and a launch whose traffic stays on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/devtools_client.hpp"
#include "e2e/shell_fixture.hpp"
#include "support/support.hpp"

namespace {

using e2e::Child;
using e2e::has;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kWindowTitle = "Zarn Video Editor 0.1.1";

// Whether the process runs, not merely waits in the table to be reaped.
bool running(pid_t pid) {
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The bytes of the regular files under a folder; links are not followed.
uintmax_t tree_bytes(const std::filesystem::path& folder) {
  uintmax_t total = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) total += it->file_size(error);
  }
  return total;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The first group of the first match of the pattern in the text, each line on its own.
std::optional<std::string> find_line(const std::string& text, const std::string& pattern) {
  std::smatch match;
  const std::regex expression(pattern, std::regex::multiline);
  if (!std::regex_search(text, match, expression)) return std::nullopt;
  return match.size() > 1 ? match[1].str() : match[0].str();
}

class EnginePromises : public e2e::ShellTest {
 protected:
  // A short X11 tool on the test's display, run to its end: what it wrote. A window may go
  // between the listing and the look at it, so a failed run is only an empty answer.
  std::string x_tool(std::vector<std::string> argv) {
    Child tool(argv, {{"DISPLAY", xvfb_->display()}}, dir_ / "x-tool.out");
    tool.wait_for(10s);
    return test_support::read_file(dir_ / "x-tool.out");
  }

  // The shell's Chromium browser process: the one on the pipe, not a subprocess.
  pid_t browser() const {
    for (pid_t pid : e2e::processes_with_argument("--user-data-dir=" + profile())) {
      const auto args = e2e::command_line(pid);
      if (has(args, "--remote-debugging-pipe") &&
          std::none_of(args.begin(), args.end(),
                       [](const std::string& arg) { return arg.starts_with("--type="); })) {
        return pid;
      }
    }
    return -1;
  }

  // The app window of the browser: the viewable top-level window that names it as owner.
  // Its `xprop` listing, or nothing.
  std::optional<std::string> app_window_properties(pid_t browser_pid) {
    const std::string tree = x_tool({"xwininfo", "-root", "-children"});
    const size_t children = tree.find("children");
    if (children == std::string::npos) return std::nullopt;
    const std::regex id("0x[0-9a-f]+");
    const std::string listed = tree.substr(children);
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), id);
         it != std::sregex_iterator(); ++it) {
      const std::string window = it->str();
      const std::string properties = x_tool({"xprop", "-id", window});
      if (find_line(properties, R"re(^_NET_WM_PID\(CARDINAL\) = (\d+)$)re") !=
          std::to_string(browser_pid)) {
        continue;
      }
      if (x_tool({"xwininfo", "-id", window}).find("Map State: IsViewable") == std::string::npos) {
        continue;
      }
      return properties;
    }
    return std::nullopt;
  }
};

// The window carries the shell's name, class, icon and minimum size, and keeps the name when
// the page retitles itself (the diagnostics probe writes its report to the page's title).
TEST_F(EnginePromises, AppWindowHasShellIdentityOnX11) {
  env_["MERVANE_DIAG"] = "1";
  launch();
  auto target = page(
      [](const json& t) {
        const std::string title = t.value("title", "");
        return t.value("url", "").starts_with("http://127.0.0.1:") &&
               (title == "Zarn Video Editor" || title.starts_with("MVDIAG "));
      },
      60s);
  ASSERT_TRUE(target) << shell_output();
  const pid_t browser_pid = browser();
  ASSERT_GT(browser_pid, 0);

  // The shell sets title and minimum once the window is found, which may follow the load.
  const std::string title_line = R"re(^_NET_WM_NAME\([A-Z0-9_]+\) = "(.*)"$)re";
  std::optional<std::string> properties;
  e2e::poll_until(10s, [&] {
    properties = app_window_properties(browser_pid);
    return properties && find_line(*properties, title_line) == kWindowTitle &&
           properties->find("minimum size: 960 by") != std::string::npos;
  });
  ASSERT_TRUE(properties) << "no viewable window of browser " << browser_pid << ":\n"
                          << x_tool({"xwininfo", "-root", "-children"});
  const std::string& p = *properties;
  EXPECT_EQ(find_line(p, title_line), kWindowTitle) << p;
  EXPECT_EQ(find_line(p, R"re(^WM_NAME\([A-Z0-9_]+\) = "(.*)"$)re"), kWindowTitle) << p;
  EXPECT_EQ(find_line(p, R"re(^WM_CLASS\(STRING\) = "[^"]*", "(.*)"$)re"), "mervane-desktop") << p;
  EXPECT_EQ(find_line(p, R"re(Icon \((\d+ x \d+)\):)re"), "32 x 32") << p;
  EXPECT_EQ(occurrences(p, "Icon ("), 1u) << "one icon, the shell's";
  const auto minimum = find_line(p, R"re(program specified minimum size: (\d+ by \d+)$)re");
  ASSERT_TRUE(minimum) << p;
  int min_width = 0, min_height = 0;
  ASSERT_EQ(std::sscanf(minimum->c_str(), "%d by %d", &min_width, &min_height), 2);
  EXPECT_EQ(min_width, 960) << p;
  EXPECT_GE(min_height, 600) << p;

  // The page's own title changes; the window's stays the shell's.
  ASSERT_TRUE(page([](const json& t) { return t.value("title", "").starts_with("MVDIAG "); }, 20s));
  ::usleep(500 * 1000);
  auto after = app_window_properties(browser_pid);
  ASSERT_TRUE(after);
  EXPECT_EQ(find_line(*after, title_line), kWindowTitle) << *after;
  EXPECT_EQ(find_line(*after, R"re(^WM_NAME\([A-Z0-9_]+\) = "(.*)"$)re"), kWindowTitle) << *after;

  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
}

TEST_F(EnginePromises, BrowserKilledUnderOpenWindowEndsShellWith101AndReapsServers) {
  launch();
  ASSERT_TRUE(page(editor_page, 60s)) << shell_output();
  const auto both = wait_for_servers(2);
  ASSERT_EQ(both.size(), 2u) << shell_output();
  const pid_t browser_pid = browser();
  ASSERT_GT(browser_pid, 0);

  ASSERT_EQ(::kill(browser_pid, SIGKILL), 0);
  EXPECT_EQ(shell_->wait_for(30s), 101) << shell_output();
  const std::string output = shell_output();
  EXPECT_TRUE(output.find("the browser engine failed") != std::string::npos ||
              output.find("ended unexpectedly") != std::string::npos)
      << output;
  e2e::reap_if_child(both);
  EXPECT_TRUE(gone(both)) << "a server outlived the shell";
  EXPECT_FALSE(e2e::process_exists(browser_pid)) << "the shell did not reap its browser";
  EXPECT_TRUE(e2e::poll_until(5s, [&] {
    return e2e::processes_with_argument("--user-data-dir=" + profile()).empty();
  })) << "Chromium processes of the profile are left";
}

// Debian's wrapper script reads --help and --debug itself; the shell's own arguments never
// reach the browser, so both open the editor as usual.
TEST_F(EnginePromises, ShellArgumentsTheWrapperWouldReadOpenEditorAsUsual) {
  for (const std::string argument : {"--help", "--debug"}) {
    SCOPED_TRACE(argument);
    launch({argument});
    auto target = page(editor_page, 60s);
    ASSERT_TRUE(target) << shell_output();
    EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
  }
}

// Chromium leaves a metrics file of several MiB at every start, and writes crash reports
// under the home folder whatever the profile; neither may pile up.
TEST_F(EnginePromises, EightLaunchesOnOneProfileAddLittleAndNothingUnderHome) {
  std::vector<uintmax_t> sizes;
  for (int launch_number = 1; launch_number <= 8; ++launch_number) {
    SCOPED_TRACE(launch_number);
    launch();
    auto target = page(editor_page, 60s);
    ASSERT_TRUE(target) << shell_output();
    ::usleep(500 * 1000);
    ASSERT_EQ(close_and_wait(*target), 0) << shell_output();
    sizes.push_back(tree_bytes(profile()));
  }
  std::ostringstream listed;
  for (uintmax_t size : sizes) listed << (listed.tellp() > 0 ? " " : "") << size;
  std::cout << "profile bytes after each launch: " << listed.str() << "\n";
  RecordProperty("profile_bytes", listed.str());
  EXPECT_LE(sizes.back() - std::min(sizes.back(), sizes.front()), 2u << 20) << listed.str();

  for (const std::filesystem::path folder :
       {dir_ / "home/.config/chromium", dir_ / "home/.cache/chromium", dir_ / "config/chromium",
        dir_ / "cache/chromium"}) {
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
}

// The error page's address outgrows the 32 KiB that the profile's singleton socket would
// carry; the page must arrive whole and the browser must live on.
TEST_F(EnginePromises, ErrorPageFarPast32KiBArrivesWholeAndBrowserLivesOn) {
  std::string attach;
  for (int i = 0; i < 6000; ++i) attach += "\u00e9";
  env_["MERVANE_ATTACH_PORT"] = attach;
  launch();
  auto target = page(error_page, 60s);
  ASSERT_TRUE(target) << shell_output().substr(0, 2000);
  EXPECT_GT(target->value("url", "").size(), 32768u);

  const std::string output = shell_output();
  const size_t line_at = output.find("[mervane-desktop] attach address ");
  ASSERT_NE(line_at, std::string::npos) << output.substr(0, 2000);
  const size_t text_at = line_at + 18;
  const std::string error = output.substr(text_at, output.find('\n', text_at) - text_at);

  const auto text = e2e::evaluate(debug_port_, target->value("id", ""), "document.body.innerText");
  ASSERT_TRUE(text && text->is_string());
  const std::string shown = text->get<std::string>();
  EXPECT_EQ(occurrences(shown, "\u00e9"), 6000u);
  EXPECT_NE(shown.find(error), std::string::npos) << "the page lacks the error line";
  EXPECT_NE(shown.find("\ub85c\uadf8 \uc704\uce58: " + data_dir() + "/logs"), std::string::npos)
      << shown.substr(shown.size() > 300 ? shown.size() - 300 : 0);

  const pid_t browser_pid = browser();
  ASSERT_GT(browser_pid, 0);
  EXPECT_TRUE(running(browser_pid));
  EXPECT_FALSE(shell_->wait_for(0ms)) << shell_output().substr(0, 2000);
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output().substr(0, 2000);
}

TEST_F(EnginePromises, EditorPageMayUseCameraAndMicrophone) {
  launch();
  auto target = page(editor_page, 60s);
  ASSERT_TRUE(target) << shell_output();
  for (const std::string device : {"camera", "microphone"}) {
    EXPECT_EQ(
        e2e::evaluate(debug_port_, target->value("id", ""),
                      "navigator.permissions.query({name: '" + device + "'}).then(r => r.state)"),
        json("granted"))
        << device;
  }
  EXPECT_EQ(close_and_wait(*target), 0) << shell_output();
}

// Chromium's check that IPv6 is routable: a UDP socket connected to a public address and
// never written to. It sends nothing, so it is the one outside address a launch may name.
constexpr std::string_view kIpv6Probe = "2001:4860:4860::8888";

bool loopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// The internet addresses a traced socket call names: its address argument, and the peer of
// a connected socket as strace -yy shows it beside the descriptor.
std::vector<std::string> addresses_in(const std::string& line) {
  static const std::regex named(R"re(inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)")re");
  static const std::regex peer(
      R"re(<(?:TCP|UDP|UDPLITE)(?:v6)?:\[[^>]*->\[?([0-9a-fA-F:.]+?)\]?:\d+\]>)re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), named);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  for (auto it = std::sregex_iterator(line.begin(), line.end(), peer); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

TEST_F(EnginePromises, TracedLaunchTalksOnlyToLoopback) {
  const std::string trace = dir_ / "network.trace";
  // LeakSanitizer cannot run under ptrace; the untraced tests check for leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_["ASAN_OPTIONS"] =
      std::string(asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0";
  shell_ = std::make_unique<Child>(std::vector<std::string>{"strace", "-f", "-yy", "-qq", "-e",
                                                            "trace=connect,sendto,sendmsg,sendmmsg",
                                                            "-o", trace, e2e::program()},
                                   env_, dir_ / "shell.out");
  auto target = page(editor_page, 120s);
  ASSERT_TRUE(target) << shell_output();
  auto closed = e2e::http_get(debug_port_, "/json/close/" + target->value("id", ""));
  EXPECT_TRUE(closed && closed->status == 200);
  ASSERT_EQ(shell_->wait_for(60s), 0) << shell_output();

  static const std::regex call(R"re(^\d+\s+(?:<\.\.\. )?(connect|sendto|sendmsg|sendmmsg)\b)re");
  static const std::regex inet_socket(R"re(<(?:TCP|UDP|UDPLITE|RAW)(?:v6)?:|AF_INET)re");
  std::istringstream lines(test_support::read_file(trace));
  std::vector<std::string> outside, probes, sends_to_probe, unread;
  size_t inet_calls = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, call) || !std::regex_search(line, inet_socket)) continue;
    ++inet_calls;
    const bool connect = match[1] == "connect";
    const auto addresses = addresses_in(line);
    // A socket call that names no address: an unconnected send would fail, so only
    // AF_UNSPEC (dissolving a UDP association) is expected here.
    if (addresses.empty() && line.find("AF_UNSPEC") == std::string::npos) unread.push_back(line);
    for (const std::string& address : addresses) {
      if (loopback(address)) continue;
      if (address == kIpv6Probe) {
        if (connect && line.find("<UDPv6:") != std::string::npos &&
            line.find("htons(443)") != std::string::npos) {
          probes.push_back(line);
        } else if (!connect) {
          sends_to_probe.push_back(line);
        } else {
          outside.push_back(line);
        }
        continue;
      }
      outside.push_back(line);
    }
  }
  auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& line : list) text += line + "\n";
    return text;
  };
  std::cout << inet_calls << " internet socket calls traced, " << probes.size()
            << " IPv6 reachability checks\n";
  EXPECT_GT(inet_calls, 0u) << "the trace holds no socket call at all";
  EXPECT_TRUE(outside.empty()) << "calls to addresses outside loopback:\n" << joined(outside);
  EXPECT_TRUE(sends_to_probe.empty()) << "datagrams to " << kIpv6Probe << ":\n"
                                      << joined(sends_to_probe);
  EXPECT_TRUE(unread.empty()) << "socket calls with no address to check:\n" << joined(unread);
}

}  // namespace
