/*
 * Checks who may call which command. A caller is a page address with a window and a webview label,
 * and check_command returns either pointers to the entries that grant the command or an error
 * giving the reason. The first tests use the built-in configuration; the last builds its own set
 * to cover denials, remote origins and webview patterns.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/context.hpp"
#include "platform/window_shell/window_shell.hpp"

namespace {

using window_shell::Caller;
using window_shell::check_command;
using window_shell::Context;
using window_shell::Pattern;
using window_shell::PermissionEntry;

// Loaded once and kept for the whole run, so the entry addresses compared below stay valid. If
// loading fails, the failure is recorded and an empty context is used, in which no command is
// allowed.
const Context& built_in() {
  static const Context context = [] {
    auto result = config::inner();
    if (!result) ADD_FAILURE() << result.error();
    return result ? std::move(*result) : Context{};
  }();
  return context;
}

constexpr const char* kLocalPage = "http://app.localhost/index.html";
// A loopback address still counts as remote: being on this machine does not make a page local.
constexpr const char* kEditor = "http://127.0.0.1:3000/";
constexpr const char* kErrorPage = "data:text/html;charset=utf-8,%3Ch1%3Eboot%20failed%3C%2Fh1%3E";

TEST(PermissionCheck, GrantsOnlyLocalPagesInTheMainWindow) {
  const struct {
    const char* url;
    const char* window;
    bool granted;
  } cases[] = {
      {kLocalPage, "main", true},
      {"https://app.localhost/", "main", true},
      {"http://APP.localhost:8080/x", "main", true},
      {"http://other.localhost/", "main", false},
      {"http://app.localhost.localhost/", "main", false},
      {"http://editor.localhost:3000/", "main", false},  // loopback, yet not the shell's
      {kLocalPage, "Main", false},
      {kLocalPage, "MAIN", false},
      {kLocalPage, "main2", false},
      {kLocalPage, "", false},
      {kEditor, "main", false},
      {kErrorPage, "main", false},
      {"http://localhost/", "main", false},
      {"http://app.localhost.example.com/", "main", false},
      {"http://app%2Elocalhost/", "main", false},
      {"ftp://app.localhost/", "main", false},
      {"about:blank", "main", false},
      {"not a url", "main", false},
      {"", "main", false},
  };
  for (const char* command : {"core:app|name", "core:window|maximize", "core:resources|close"}) {
    for (const auto& c : cases) {
      // The window and the webview carry the same label here, so this table does not tell the two
      // apart; the last test does.
      const auto result = check_command(built_in(), command, Caller{c.url, c.window, c.window});
      EXPECT_EQ(result.has_value(), c.granted) << command << " " << c.url << " in " << c.window;
      if (result) {
        ASSERT_EQ(result->size(), 1u);
        // The result points at the entry inside the context and not at a copy, so the context must
        // outlive it.
        EXPECT_EQ(result->front(), &built_in().permissions.allowed_commands.at(command).front());
      }
    }
  }
}

// The two refusals have different causes: a known command called from a remote page, and a command
// that no entry mentions, called from a page that would otherwise be accepted.
TEST(PermissionCheck, RefusalSaysWhy) {
  const auto remote = check_command(built_in(), "core:app|name", Caller{kEditor, "main", "main"});
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().find("\"core:app|name\" is not allowed"), std::string::npos);
  EXPECT_NE(remote.error().find("remote page \"http://127.0.0.1:3000/\""), std::string::npos)
      << remote.error();

  const auto unknown =
      check_command(built_in(), "core:app|quit", Caller{kLocalPage, "main", "main"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("not in the permission set"), std::string::npos);
}

// A set of our own: remote entries, webview patterns and denials, which the built-in set
// does not use.
TEST(PermissionCheck, DeniedFirstThenRemotePatternsAndWebviewLabels) {
  const auto pattern = [](const char* text) { return *Pattern::compile(text); };
  Context context;
  auto& allowed = context.permissions.allowed_commands["cmd"];
  allowed.push_back(PermissionEntry{window_shell::RemoteOrigin{pattern("http://127.0.0.1:*")},
                                    {pattern("main")},
                                    {},
                                    std::nullopt});
  // No window pattern at all, so only the webview label can satisfy this entry.
  allowed.push_back(
      PermissionEntry{window_shell::LocalOrigin{}, {}, {pattern("panel-*")}, std::nullopt});
  // Overlaps the first allowed entry on port 6666, so that a caller matching both shows which list
  // is consulted first.
  context.permissions.denied_commands["cmd"].push_back(
      PermissionEntry{window_shell::RemoteOrigin{pattern("http://127.0.0.1:6666/*")},
                      {pattern("*")},
                      {},
                      std::nullopt});

  const struct {
    Caller caller;
    int granted_entry;  // index into the allowed entries, -1 when refused
  } cases[] = {
      {{kEditor, "main", "main"}, 0},
      {{"http://127.0.0.1:6666/", "main", "main"}, -1},  // denied wins
      {{"http://10.0.0.1:3000/", "main", "main"}, -1},
      {{kEditor, "other", "other"}, -1},
      {{kLocalPage, "main", "panel-1"}, 1},  // the webview label is enough
      {{kLocalPage, "panel-1", "main"}, -1},
  };
  // For the local page in window "main" and webview "panel-1", entry 0 fails on its origin and
  // entry 1 matches the webview, giving index 1. With the two labels swapped, "panel-1" is a
  // window label, which entry 1 does not look at, and the call is refused.
  for (const auto& c : cases) {
    const auto result = check_command(context, "cmd", c.caller);
    if (c.granted_entry < 0) {
      EXPECT_FALSE(result) << c.caller.page_url << " " << c.caller.window_label;
    } else {
      ASSERT_TRUE(result) << c.caller.page_url << ": " << result.error();
      ASSERT_EQ(result->size(), 1u);
      // Compared by address, which holds because nothing is added to the vector after this point.
      EXPECT_EQ(result->front(), &allowed[static_cast<size_t>(c.granted_entry)]);
    }
  }
  const auto denied = check_command(context, "cmd", {"http://127.0.0.1:6666/", "main", "main"});
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("is denied"), std::string::npos);
}

}  // namespace
