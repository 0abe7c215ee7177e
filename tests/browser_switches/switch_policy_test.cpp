// The switch policy over the program's three engine switches, by setting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "browser/switch_policy.hpp"
#include "browser_switches/list_text.hpp"
#include "support/support.hpp"

namespace {

using browser::SwitchList;
using browser_test::texts_of;
using Texts = std::vector<std::string>;

const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36 ZarnDesktop/0.1";
// The start of the --disable-features value in all three modes. The texts are compared exactly, so
// the order counts, and there is no comma at the end because each list adds its own.
const std::string kAlwaysDisabled =
    "BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,GlicActor,"
    "GlicActorUi,ActorUiThemed";

// Stands for what the program puts in the list before the policy runs. None of these names occurs
// in the policy's lists, so the policy's entries all land behind them.
SwitchList program_switches() {
  return {{"--autoplay-policy", "no-user-gesture-required"},
          {"--enable-wayland-ime", std::nullopt},
          {"--user-agent", kUserAgent}};
}

Texts with_program_switches(const Texts& policy) {
  Texts texts = texts_of(program_switches());
  texts.insert(texts.end(), policy.begin(), policy.end());
  return texts;
}

// Expected when neither mode is forced: Vulkan and both Vaapi features are disabled, and the
// platform follows directly after the disabled features.
Texts standard_list(const std::string& platform) {
  return {"--enable-media-stream",
          "--disable-features=" + kAlwaysDisabled + ",Vulkan,VaapiVideoDecoder,VaapiVideoEncoder",
          "--ozone-platform=" + platform,
          "--disable-vulkan",
          "--disable-gpu-vulkan",
          "--ignore-gpu-blocklist"};
}

// Differs from the standard list in more than its additions: the Vaapi decoder and encoder move
// from the disabled to the enabled features, and the platform comes after the GPU switches.
Texts gpu_list(const std::string& platform) {
  return {"--enable-media-stream",
          "--disable-features=" + kAlwaysDisabled + ",Vulkan",
          "--enable-features=VaapiVideoDecoder,VaapiVideoEncoder,VaapiIgnoreDriverChecks",
          "--ignore-gpu-blocklist",
          "--enable-gpu-rasterization",
          "--enable-zero-copy",
          "--ozone-platform=" + platform,
          "--disable-vulkan",
          "--disable-gpu-vulkan"};
}

// Has no --ozone-platform, no Vulkan entries and no --ignore-gpu-blocklist, so the display
// variables have no effect on it.
Texts software_list() {
  return {"--enable-media-stream",
          "--disable-features=" + kAlwaysDisabled + ",VaapiVideoDecoder,VaapiVideoEncoder",
          "--disable-gpu",
          "--disable-gpu-compositing",
          "--disable-gpu-vsync",
          "--disable-accelerated-video-decode",
          "--disable-accelerated-video-encode",
          "--disable-accelerated-mjpeg-decode"};
}

// Every variable the policy reads starts unset; each test sets what it needs.
class SwitchPolicy : public testing::Test {
 protected:
  // googletest builds a new fixture for each test, so this runs before every body. Without it, the
  // desktop session that runs the tests would change the expected platform.
  SwitchPolicy() {
    for (const char* name :
         {browser::kForceSoftwareSetting, browser::kForceGpuSetting,
          browser::kRemoteDebuggingPortSetting, "XDG_SESSION_TYPE", "WAYLAND_DISPLAY"}) {
      env_.unset(name);
    }
  }
  // nullopt unsets the variable.
  void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      env_.set(name, *value);
    } else {
      env_.unset(name);
    }
  }
  // Takes the list by value because the policy edits in place; the caller's list stays as it was.
  Texts policy_on(SwitchList list) {
    browser::apply_switch_policy(list);
    return texts_of(list);
  }
  Texts policy() { return policy_on(program_switches()); }

  test_support::EnvGuard env_;
};

struct ModeCase {
  std::optional<std::string> software;
  std::optional<std::string> gpu;
  Texts expected;  // after the program's switches
};

// The software setting is off when unset, empty, exactly "0" or not valid UTF-8, and on for
// anything else, even "false" or " 0". With "0" and "true" the software setting is off and the GPU
// one on, which gives the GPU list.
TEST_F(SwitchPolicy, RenderingModeGivesTheWholeList) {
  const std::vector<ModeCase> cases = {
      {std::nullopt, std::nullopt, standard_list("x11")},
      {std::nullopt, "1", gpu_list("x11")},
      {"1", std::nullopt, software_list()},
      {"1", "1", software_list()},  // software wins; no enable-features
      {std::nullopt, "0", standard_list("x11")},
      {"0", "true", gpu_list("x11")},
      {"", "", standard_list("x11")},
      {"\xFF", std::nullopt, standard_list("x11")},  // not text: unset
      {"false", std::nullopt, software_list()},
      {"no", std::nullopt, software_list()},
      {"off", std::nullopt, software_list()},
      {"00", std::nullopt, software_list()},
      {" 0", std::nullopt, software_list()},
  };
  // Pins the platform to x11, so that only the two mode settings vary between cases.
  put("XDG_SESSION_TYPE", "x11");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.software) + " / " + testing::PrintToString(c.gpu));
    // Both are written for each case, with nullopt unsetting, so nothing carries over from the
    // case before.
    put(browser::kForceSoftwareSetting, c.software);
    put(browser::kForceGpuSetting, c.gpu);
    EXPECT_EQ(policy(), with_program_switches(c.expected));
  }
}

struct DisplayCase {
  std::optional<std::string> session;
  std::optional<std::string> wayland;
  std::string platform;
};

// Wayland needs a session type of exactly "wayland", with case and spaces counting, and a
// non-empty display. Everything else falls back to x11, even "tty" or no session at all.
TEST_F(SwitchPolicy, DisplayStepPicksWaylandOnlyForAWaylandSessionWithADisplay) {
  const std::vector<DisplayCase> cases = {
      {"wayland", "wayland-0", "wayland"},
      {"wayland", std::nullopt, "x11"},
      {"wayland", "", "x11"},
      {"Wayland", "wayland-0", "x11"},
      {" wayland", "wayland-0", "x11"},
      {std::nullopt, "wayland-0", "x11"},
      {"tty", "wayland-0", "x11"},
      {"x11", std::nullopt, "x11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.session) + " / " + testing::PrintToString(c.wayland));
    put("XDG_SESSION_TYPE", c.session);
    put("WAYLAND_DISPLAY", c.wayland);
    // The previous round left this at "1"; without the reset, every case after the first would get
    // the GPU list here.
    put(browser::kForceGpuSetting, std::nullopt);
    EXPECT_EQ(policy(), with_program_switches(standard_list(c.platform)));
    put(browser::kForceGpuSetting, "1");
    EXPECT_EQ(policy(), with_program_switches(gpu_list(c.platform)));
  }
}

// The same environment gives --ozone-platform=wayland in the other two modes; here the switch must
// be missing altogether.
TEST_F(SwitchPolicy, SoftwareModeOnWaylandLeavesTheDisplayToTheEngine) {
  put("XDG_SESSION_TYPE", "wayland");
  put("WAYLAND_DISPLAY", "wayland-0");
  put(browser::kForceSoftwareSetting, "1");
  EXPECT_EQ(policy(), with_program_switches(software_list()));
}

// Either nothing, or the port and address entries, which come after the whole list of the mode.
struct DebuggingCase {
  std::optional<std::string> port;
  Texts added;
};

// An unset, "0" or non-UTF-8 port adds nothing. An empty one counts as asked for, unlike in the
// mode settings, and the text goes through without a check that it is a number.
TEST_F(SwitchPolicy, RemoteDebuggingOnlyWhenAskedAndOnLoopback) {
  const std::vector<DebuggingCase> cases = {
      {std::nullopt, {}},
      {"0", {}},
      {"\xFF", {}},
      {"9222", {"--remote-debugging-port=9222", "--remote-debugging-address=127.0.0.1"}},
      {"", {"--remote-debugging-port=", "--remote-debugging-address=127.0.0.1"}},
      {"not a port",
       {"--remote-debugging-port=not a port", "--remote-debugging-address=127.0.0.1"}},
  };
  put("XDG_SESSION_TYPE", "x11");
  // The null setting stands for the standard mode, which has no variable of its own to switch it
  // on.
  const std::vector<std::pair<const char*, Texts>> modes = {
      {nullptr, standard_list("x11")},
      {browser::kForceGpuSetting, gpu_list("x11")},
      {browser::kForceSoftwareSetting, software_list()}};
  for (const auto& [setting, mode_list] : modes) {
    // Both are cleared for each mode so that at most one is set; a software setting left over
    // would win over the GPU one.
    put(browser::kForceGpuSetting, std::nullopt);
    put(browser::kForceSoftwareSetting, std::nullopt);
    if (setting != nullptr) put(setting, "1");
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.port));
      put(browser::kRemoteDebuggingPortSetting, c.port);
      Texts expected = with_program_switches(mode_list);
      expected.insert(expected.end(), c.added.begin(), c.added.end());
      EXPECT_EQ(policy(), expected);
    }
  }
}

// Single-value switches already in the list win over the policy: the platform stays x11 on a
// Wayland session, and the address stays "::1" while the missing port is still added. Plain
// switches are appended without a look for duplicates, so --enable-media-stream ends up there
// twice.
TEST_F(SwitchPolicy, BuilderEntriesStandAndAreExtendedInPlace) {
  put("XDG_SESSION_TYPE", "wayland");
  put("WAYLAND_DISPLAY", "wayland-0");
  put(browser::kRemoteDebuggingPortSetting, "9333");
  SwitchList builder = {{"--ozone-platform", "x11"},
                        {"--disable-features", "Foo, Vulkan"},
                        {"--enable-media-stream", std::nullopt},
                        {"--remote-debugging-address", "::1"}};
  // "Foo, Vulkan" first gets the five features that are always disabled. Vulkan is then skipped
  // because its trimmed piece is already there, and the two Vaapi features are joined last.
  EXPECT_EQ(policy_on(builder),
            (Texts{"--ozone-platform=x11",
                   "--disable-features=Foo, Vulkan," + kAlwaysDisabled +
                       ",VaapiVideoDecoder,VaapiVideoEncoder",
                   "--enable-media-stream", "--remote-debugging-address=::1",
                   "--enable-media-stream", "--disable-vulkan", "--disable-gpu-vulkan",
                   "--ignore-gpu-blocklist", "--remote-debugging-port=9333"}));
}

}  // namespace
