// The start-up error page, its address, the attach-address check and the standard-error line.
#include <gtest/gtest.h>

#include <string>

#include "main/setup.hpp"

namespace {

std::string percent_decode(std::string_view encoded) {
  std::string bytes;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      bytes.push_back(
          static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      bytes.push_back(encoded[i]);
    }
  }
  return bytes;
}

constexpr std::string_view kPrefix = "data:text/html;charset=utf-8,";

TEST(HtmlEscape, AmpersandFirstThenAngleBrackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b&c>", "a&lt;b&amp;c&gt;"},
      {"&lt;", "&amp;lt;"},
      {"\"quoted\" 'single'", "\"quoted\" 'single'"},
      {"", ""},
      {"<<>>&&", "&lt;&lt;&gt;&gt;&amp;&amp;"},
      {"로그\t\n", "로그\t\n"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(desktop::html_escape(input), expected);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndWritesUpperCaseHex) {
  const std::pair<std::string, std::string> cases[] = {
      {"%", "%25"},    {"+", "%2B"},         {"~", "~"},     {" ", "%20"},
      {"\n", "%0A"},   {"로", "%EB%A1%9C"},  {"-._", "-._"}, {std::string(1, '\0'), "%00"},
      {"\xFF", "%FF"}, {"azAZ09", "azAZ09"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(desktop::percent_encode(input), expected);

  // Over every byte: exactly 66 pass unchanged, every other becomes three characters.
  int kept = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string encoded = desktop::percent_encode(std::string(1, static_cast<char>(b)));
    if (encoded.size() == 1) {
      ++kept;
    } else {
      ASSERT_EQ(encoded.size(), 3u);
      EXPECT_EQ(percent_decode(encoded), std::string(1, static_cast<char>(b)));
    }
  }
  EXPECT_EQ(kept, 66);
}

TEST(ErrorPage, ErrorXInCurrentFolderHasItsKnownSizes) {
  const std::string page = desktop::error_page("x", ".");
  EXPECT_EQ(page.size(), 276u);
  EXPECT_EQ(desktop::percent_encode(page).size(), 518u);
  const std::string address = desktop::error_page_address("x", ".");
  EXPECT_EQ(address.size(), 547u);
  EXPECT_TRUE(address.starts_with(
      "data:text/html;charset=utf-8,%3C%21doctype%20html%3E%3Cmeta%20charset%3Dutf-8%3E%3Ctitle%"
      "3EZarn%20Video%20Editor%3C%2Ftitle%3E"));
  EXPECT_EQ(
      page,
      "<!doctype html><meta charset=utf-8><title>Zarn Video Editor</title><body "
      "style='font-family:system-ui;margin:2rem;max-width:60rem'><h2>로컬 편집 서버를 시작하지 "
      "못했습니다</h2><pre style='white-space:pre-wrap'>x</pre><p>로그 위치: "
      "<code>.</code></p></body>");
  EXPECT_EQ(percent_decode(address.substr(kPrefix.size())), page);
}

TEST(ErrorPage, LogFolderNamesDataFolderLogsOrCurrentFolder) {
  using Outcome = std::expected<std::string, std::string>;
  const std::pair<Outcome, std::string> cases[] = {
      {std::unexpected(std::string("unknown path")), "."},
      {Outcome(""), "logs"},
      {Outcome("/data/"), "/data/logs"},
      {Outcome("/data"), "/data/logs"},
      {Outcome("/a/../b"), "/a/../b/logs"},
  };
  for (const auto& [data_dir, expected] : cases) {
    EXPECT_EQ(desktop::log_folder(data_dir), expected);
  }
}

TEST(ErrorPage, InvalidPathBytesShowAsReplacementCharacter) {
  const std::string address = desktop::error_page_address("x", "/home/\xFF/logs");
  EXPECT_NE(address.find("%2Fhome%2F%EF%BF%BD%2Flogs"), std::string::npos) << address;
}

TEST(ErrorPage, MarkupInErrorTextIsShownAsText) {
  const std::string error = "spawn failed: <script>alert(1)</script> & \"more\"\nsecond line";
  const std::string page = desktop::error_page(error, "<logs>");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; \"more\"\nsecond line"),
            std::string::npos);
  EXPECT_NE(page.find("<code>&lt;logs&gt;</code>"), std::string::npos);
}

TEST(ReportErrorLine, WritesPrefixTextAndOneLineFeed) {
  testing::internal::CaptureStderr();
  desktop::report_error_line("first\nsecond");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mervane-desktop] first\nsecond\n");
}

TEST(CheckEditorAddress, AcceptsOnlyHttpOnLoopbackWithAPort) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:3000", true},
      {"http://127.0.0.1:4000/", true},
      {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:80@example.com", false},  // user info; the host is example.com
      {"http://127.0.0.1:80@127.0.0.1:81", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:4000.example.com", false},
      {"http://127.0.0.1:4000 ", false},
      {"http://127.0.0.1:x", false},
      {"https://127.0.0.1:3000", false},
      {"http://localhost:3000", false},
      {"http://127.0.0.10:3000", false},
      {"http://127.0.0.1:-1", false},
      {"http://127.0.0.1:3000\\@example.com", false},
  };
  for (const auto& [address, local] : cases) {
    auto checked = desktop::check_editor_address(address);
    EXPECT_EQ(checked.has_value(), local) << address;
    if (!checked) {
      EXPECT_NE(checked.error().find("attach address " + address + " is not a "), std::string::npos)
          << checked.error();
    }
  }
  EXPECT_EQ(desktop::check_editor_address("http://127.0.0.1:80@example.com").error(),
            "attach address http://127.0.0.1:80@example.com is not a local http address");
}

}  // namespace
