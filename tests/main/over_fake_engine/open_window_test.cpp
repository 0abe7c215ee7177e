// The main window as the engine receives it: address in normal form, fixed settings, the
// diagnostics scripts, and the window shell's errors passed back unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine/fake_engine.hpp"
#include "main/diagnostics.hpp"
#include "main/main_window.hpp"
#include "support/support.hpp"

namespace ws = window_shell;

namespace {

// Follows an address from its text to the window the engine is asked for, first through
// normal_address alone, then through open_window over the recording engine. Each OpenWindow test
// builds an App on a bare runtime, opens a window through its handle and reads the record in
// fake_engine::windows(), which is shared state and is reset around each test. In the table, http,
// https, ws, wss, ftp and file addresses with a host but no path gain a slash, even before a
// query; letter case, dot segments and percent escapes stay as written.
TEST(NormalAddress, SpecialSchemeWithHostGainsRootPathOthersStayAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
      {"HTTPS://Example.COM", "HTTPS://Example.COM/"},
      {"ws://h:1", "ws://h:1/"},
      {"wss://h", "wss://h/"},
      {"ftp://h", "ftp://h/"},
      {"file://host", "file://host/"},
      {"file:///tmp/a", "file:///tmp/a"},
      {"http://127.0.0.1:3000/a/../b?q=%7e#f", "http://127.0.0.1:3000/a/../b?q=%7e#f"},
      {"http://h?q", "http://h/?q"},
      {"foo://host", "foo://host"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"data:text/html;charset=utf-8,%3Cp%3E", "data:text/html;charset=utf-8,%3Cp%3E"},
  };
  for (const auto& [text, normal] : cases) {
    auto url = desktop::normal_address(text);
    ASSERT_TRUE(url.has_value()) << text << ": " << url.error();
    EXPECT_EQ(url->buffer(), normal);
  }
  // The first three have no scheme. In the others a space or further text follows the port digits,
  // or the IPv6 bracket is never closed.
  for (const char* text : {"", "not an address", "/relative", "http://127.0.0.1:80 x",
                           "http://127.0.0.1:4000.example.com", "http://[::1"}) {
    EXPECT_FALSE(desktop::normal_address(text).has_value()) << text;
  }
}

// The runtime and its context are given the same sender, and the calling thread's id is recorded,
// so the App must be built on the thread that runs the test.
ws::Runtime bare_runtime() {
  auto [sender, receiver] = ws::make_event_queue();
  return ws::Runtime{sender, receiver, std::this_thread::get_id(),
                     std::make_shared<ws::RuntimeContext>(sender), nullptr};
}

class OpenWindow : public testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    env_.unset("MERVANE_DIAG");
    env_.unset("MERVANE_DIAG_MP4");
    // The factory ignores the startup input and returns the bare runtime in place of one made from
    // it.
    ws::Builder builder([](const ws::StartupInput&) { return bare_runtime(); });
    ws::Context context;
    context.config.identifier = "com.zarn.videoeditor";
    app_ = std::make_unique<ws::App>(std::move(*builder.build(std::move(context))));
  }
  void TearDown() override {
    // The App goes first, because the fake engine may be reset only once the engine is shut down.
    app_.reset();
    fake_engine::reset();
  }
  test_support::EnvGuard env_;
  std::unique_ptr<ws::App> app_;
};

TEST_F(OpenWindow, EditorAddressOpensOnRootPathWithFixedSettingsAndNoScripts) {
  // Standard error must stay empty on success, and on failure too, where the error is only
  // returned.
  testing::internal::CaptureStderr();
  auto opened = desktop::open_window(app_->handle(), "http://127.0.0.1:3000");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  ASSERT_EQ(fake_engine::windows().size(), 1u);
  const auto& w = fake_engine::windows()[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "http://127.0.0.1:3000/");
  EXPECT_EQ(w.title, "Zarn Video Editor 0.1.1");
  EXPECT_TRUE(w.scripts.empty());
  EXPECT_EQ(w.inner_width, 1440.0);
  EXPECT_EQ(w.inner_height, 900.0);
  EXPECT_EQ(w.min_inner_width, 960.0);
  EXPECT_EQ(w.min_inner_height, 600.0);
}

TEST_F(OpenWindow, DataAddressIsLoadedUnchangedWithVideoScriptThenProbe) {
  env_.set("MERVANE_DIAG_MP4", "/v.mp4");
  // An empty value is still a set value, so the probe is added.
  env_.set("MERVANE_DIAG", "");
  const std::string address = "data:text/html;charset=utf-8,%3Cp%3Ex%3C%2Fp%3E";
  ASSERT_TRUE(desktop::open_window(app_->handle(), address).has_value());
  const auto& w = fake_engine::windows().at(0);
  // A data address has no host, so no slash is appended.
  EXPECT_EQ(w.url, address);
  EXPECT_EQ(w.scripts, (std::vector<std::string>{R"(window.__MVDIAG_MP4="/v.mp4";)",
                                                 std::string(desktop::probe_script())}));
}

TEST_F(OpenWindow, FailuresComeBackWithoutMessageOrWindow) {
  fake_engine::script().window_error = "Chromium is not running";
  testing::internal::CaptureStderr();
  auto refused = desktop::open_window(app_->handle(), "http://127.0.0.1:3000");
  // The scripted engine error is still in force here, yet the error names the address: parsing
  // fails before a window is asked for.
  auto unparsed = desktop::open_window(app_->handle(), "http://127.0.0.1:80 x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Chromium is not running");
  ASSERT_FALSE(unparsed.has_value());
  EXPECT_NE(unparsed.error().text.find("http://127.0.0.1:80 x"), std::string::npos);
  EXPECT_TRUE(fake_engine::windows().empty());
}

}  // namespace
