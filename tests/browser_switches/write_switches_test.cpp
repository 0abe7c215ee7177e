// Writing the switch list onto an engine command line: a recording command line shows each
// call, the engine's own command line shows the argv that results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/switch_list.hpp"
#include "browser/switch_policy.hpp"
#include "support/support.hpp"

namespace {

using browser::SwitchList;
using Texts = std::vector<std::string>;

// A null pointer becomes "<null>" so that a text that could not be converted shows up differently
// from an empty one.
std::string utf8_of(const cef_string_t* text) {
  if (text == nullptr) return "<null>";
  cef_string_utf8_t out{};
  EXPECT_NE(cef_string_utf16_to_utf8(text->str, text->length, &out), 0);
  // Copies by length, and guards against the null buffer that an empty text may have.
  std::string result(out.str == nullptr ? "" : out.str, out.length);
  // The conversion allocated the buffer; it may be freed only after the copy above.
  cef_string_utf8_clear(&out);
  return result;
}

// A command line that records its calls as UTF-8; any member may be taken away.
struct RecordingCommandLine {
  cef_command_line_t api{};  // first, so the callbacks find the recorder from the handle
  Texts calls;
  int releases = 0;

  // The callbacks are C function pointers, so the lambdas cannot capture anything and find the
  // recorder through `self`. Members not set here stay null from the zeroed struct.
  RecordingCommandLine() {
    api.base.size = sizeof(api);
    // The recorder lives on the stack, so a release is only counted and frees nothing. The cast
    // works because the base is the first member of the command line struct.
    api.base.release = [](cef_base_ref_counted_t* self) {
      ++of(reinterpret_cast<cef_command_line_t*>(self))->releases;
      return 0;
    };
    api.append_switch = [](cef_command_line_t* self, const cef_string_t* name) {
      of(self)->calls.push_back("switch " + utf8_of(name));
    };
    api.append_switch_with_value = [](cef_command_line_t* self, const cef_string_t* name,
                                      const cef_string_t* value) {
      of(self)->calls.push_back("value " + utf8_of(name) + " = " + utf8_of(value));
    };
    api.append_argument = [](cef_command_line_t* self, const cef_string_t* argument) {
      of(self)->calls.push_back("argument " + utf8_of(argument));
    };
  }
  static RecordingCommandLine* of(cef_command_line_t* self) {
    return reinterpret_cast<RecordingCommandLine*>(self);
  }
};

struct WriteCase {
  SwitchList list;
  Texts calls;
};

// Names arrive without their hyphens, "---c" as "c". An empty value still takes the call with a
// value, and repeated names are all written in list order. A text that is not UTF-8 is passed as
// null, but its call is still made.
TEST(WriteSwitches, WritesEachEntryByItsKindThenReleasesOnce) {
  const std::vector<WriteCase> cases = {
      {{}, {}},
      {{{"--a", "v"}, {"-b", std::nullopt}, {"---c", std::nullopt}, {"--e", ""}},
       {"value a = v", "switch b", "switch c", "value e = "}},
      // A bare text is a plain argument without a value and a switch with one.
      {{{"bare", std::nullopt}, {"named", "1"}}, {"argument bare", "value named = 1"}},
      // Empty and all-hyphen texts have no name and are skipped, value or not.
      {{{"", std::nullopt}, {"", "x"}, {"---", std::nullopt}, {"--", "x"}, {"--k", std::nullopt}},
       {"switch k"}},
      {{{"----a", std::nullopt}, {"--a", std::nullopt}, {"-a", "2"}},
       {"switch a", "switch a", "value a = 2"}},
      {{{"--bad", "\xFF"}, {"\xC3", std::nullopt}}, {"value bad = <null>", "argument <null>"}},
      {{{"--user-agent", "Z/0.1 \xC3\xA9"}}, {"value user-agent = Z/0.1 \xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.calls));
    // A new recorder for each case, so that calls and releases start from nothing.
    RecordingCommandLine line;
    browser::write_switches(c.list, &line.api);
    EXPECT_EQ(line.calls, c.calls);
    EXPECT_EQ(line.releases, 1);
  }
}

// Entries whose callback is null are dropped, not written in another form: without the value
// callback, "--a" and "--d" vanish instead of becoming bare switches. The reference is still given
// up.
TEST(WriteSwitches, SkipsNullMembersAndGoesOn) {
  const SwitchList list = {{"--a", "v"}, {"--b", std::nullopt}, {"c", std::nullopt}, {"--d", "w"}};
  RecordingCommandLine without_value;
  without_value.api.append_switch_with_value = nullptr;
  browser::write_switches(list, &without_value.api);
  EXPECT_EQ(without_value.calls, (Texts{"switch b", "argument c"}));
  EXPECT_EQ(without_value.releases, 1);

  // Nothing left to call: the converted texts are still freed (the sanitizer build checks).
  RecordingCommandLine bare;
  bare.api.append_switch = nullptr;
  bare.api.append_argument = nullptr;
  bare.api.append_switch_with_value = nullptr;
  // Even the closing release has to be tested for null before it is called.
  bare.api.base.release = nullptr;
  browser::write_switches(list, &bare.api);
  EXPECT_TRUE(bare.calls.empty());
}

// Has no expectation to check: the test passes if the call returns without touching the null
// pointer.
TEST(WriteSwitches, NullCommandLineIsLeftAlone) {
  browser::write_switches({{"--a", "v"}}, nullptr);
}

// get_argv fills a list that the caller allocates and must free.
Texts argv_of(cef_command_line_t* line) {
  cef_string_list_t list = cef_string_list_alloc();
  line->get_argv(line, list);
  Texts result;
  cef_string_t item{};
  for (size_t i = 0; i < cef_string_list_size(list); ++i) {
    EXPECT_NE(cef_string_list_value(list, i, &item), 0);
    result.push_back(utf8_of(&item));
  }
  // The loop reuses one string, and each fetch replaces what it held, so a single clear after the
  // loop frees the last value.
  cef_string_utf16_clear(&item);
  cef_string_list_free(list);
  return result;
}

// Contains spaces, which shows that a value reaches argv as one element and is not split.
const char* const kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36 ZarnDesktop/0.1";

// The engine keeps switches ahead of plain arguments, so the written switches follow its own
// --type=renderer, while "page.html" moves behind them and "plain" comes last.
TEST(WriteSwitches, EngineCommandLineGetsProgramSwitchesAndPolicyAfterItsOwn) {
  test_support::EnvGuard env;
  // With the mode and port settings unset and an x11 session, the policy yields its standard list
  // whatever the machine running the test has set.
  for (const char* name : {browser::kForceSoftwareSetting, browser::kForceGpuSetting,
                           browser::kRemoteDebuggingPortSetting, "WAYLAND_DISPLAY"}) {
    env.unset(name);
  }
  env.set("XDG_SESSION_TYPE", "x11");
  SwitchList list = {{"--autoplay-policy", "no-user-gesture-required"},
                     {"--enable-wayland-ime", std::nullopt},
                     {"--user-agent", kUserAgent},
                     {"plain", std::nullopt}};
  browser::apply_switch_policy(list);

  // Creation gives one reference and add_ref a second. write_switches uses up one, so the line is
  // still alive for argv_of, and the release at the end drops the last.
  cef_command_line_t* line = cef_command_line_create();
  const char* argv[] = {"/opt/zarn/mervane-desktop", "--type=renderer", "page.html"};
  line->init_from_argv(line, 3, argv);
  line->base.add_ref(&line->base);  // write_switches gives up one reference
  browser::write_switches(list, line);
  // Checks the balance: a reference kept by write_switches would leave two here.
  ASSERT_EQ(line->base.has_one_ref(&line->base), 1);
  EXPECT_EQ(argv_of(line),
            (Texts{"/opt/zarn/mervane-desktop", "--type=renderer",
                   "--autoplay-policy=no-user-gesture-required", "--enable-wayland-ime",
                   std::string("--user-agent=") + kUserAgent, "--enable-media-stream",
                   "--disable-features=BlockInsecurePrivateNetworkRequests,"
                   "PrivateNetworkAccessSendPreflights,GlicActor,GlicActorUi,ActorUiThemed,"
                   "Vulkan,VaapiVideoDecoder,VaapiVideoEncoder",
                   "--ozone-platform=x11", "--disable-vulkan", "--disable-gpu-vulkan",
                   "--ignore-gpu-blocklist", "page.html", "plain"}));
  line->base.release(&line->base);
}

}  // namespace
