// The diagnostics scripts: the string literal, which scripts the settings add, the probe text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "main/diagnostics.hpp"
#include "support/support.hpp"

namespace {

// Compares generated script text with exact expected strings and checks the probe as a script.
// Quotes, backslashes and bytes below 0x20 are escaped, the last as four hex digits, while 0x7f,
// angle brackets and U+2028 pass through. The script list takes no arguments: each case sets or
// unsets two environment variables, calls it, and compares contents and order.
TEST(ScriptStringLiteral, EscapesQuotesBackslashesAndControlsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"/tmp/a.mp4", R"("/tmp/a.mp4")"},
      {"a\"b\\c\nd", R"("a\"b\\c\u000ad")"},
      {"\x1f", R"("\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\r\t", R"("\u000d\u0009")"},
      {"\x7f", "\"\x7f\""},
      {"'<script>'", R"("'<script>'")"},
      {"é로\u2028\u2029", "\"é로\u2028\u2029\""},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(desktop::script_string_literal(text), literal);
  }
  EXPECT_EQ(desktop::video_script("a\"b"), R"(window.__MVDIAG_MP4="a\"b";)");
}

// An absent optional means the variable is unset, which differs from empty: an empty MERVANE_DIAG
// still adds the probe.
struct SettingsCase {
  std::optional<std::string> video;
  std::optional<std::string> diag;
  std::vector<std::string> scripts;  // "probe" stands for the probe's text
};

TEST(DiagnosticsScripts, VideoScriptFirstThenProbeForEachSetSetting) {
  // Even "0" turns the probe on. "\xFF" and "\xC3" are not valid UTF-8 and add no script, just
  // like an unset variable.
  const SettingsCase cases[] = {
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, "", {"probe"}},
      {std::nullopt, "0", {"probe"}},
      {std::nullopt, "\xFF", {}},
      {"", std::nullopt, {R"(window.__MVDIAG_MP4="";)"}},
      {"/v.mp4", "1", {R"(window.__MVDIAG_MP4="/v.mp4";)", "probe"}},
      {"\xC3", "1", {"probe"}},
  };
  for (const auto& c : cases) {
    test_support::EnvGuard env;
    c.video ? env.set("MERVANE_DIAG_MP4", *c.video) : env.unset("MERVANE_DIAG_MP4");
    c.diag ? env.set("MERVANE_DIAG", *c.diag) : env.unset("MERVANE_DIAG");
    std::vector<std::string> expected = c.scripts;
    for (auto& script : expected) {
      if (script == "probe") script = std::string(desktop::probe_script());
    }
    EXPECT_EQ(desktop::diagnostics_scripts(), expected)
        << c.video.value_or("(unset)") << " / " << c.diag.value_or("(unset)");
  }
}

TEST(Probe, IsOneLineOfAsciiThatNodeAcceptsAsScript) {
  const std::string_view probe = desktop::probe_script();
  for (char c : probe) {
    // Bytes from 0x80 up fail on either kind of char: negative when char is signed, above 0x7e
    // when it is not.
    ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c));
  }
  EXPECT_TRUE(probe.starts_with("setTimeout(function(){"));
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not on PATH";
  test_support::TempDir dir;
  test_support::write_file(dir / "probe.js", probe);
  EXPECT_EQ(std::system(("node --check " + (dir / "probe.js")).c_str()), 0);
}

}  // namespace
