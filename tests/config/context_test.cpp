/*
 * Checks the application context that config::inner() builds: its start page, configuration,
 * package data, window icon and command permissions. The tests read one shared context, built on
 * first use and never changed, so their order does not matter. The last test builds a second
 * context in a forked process and compares the two as text, to show that the contents do not
 * depend on the process.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/context.hpp"

namespace {

using window_shell::Context;
using window_shell::LocalOrigin;

const Context& context() {
  // Built once, on the first call. If the build fails, the failure is reported in the test that
  // made that call, and the later ones run against an empty context.
  static const Context built = [] {
    auto result = config::inner();
    if (!result) ADD_FAILURE() << result.error();
    return result ? std::move(*result) : Context{};
  }();
  return built;
}

std::string as_text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The key is not normalised in any way: no slash is added or removed, case counts, and "/" does
// not lead to the index page.
TEST(StartPage, LookupIsByExactKeyOnly) {
  const auto page = context().assets.get("/index.html");
  ASSERT_TRUE(page);
  const std::string text = as_text(*page);
  // Counts bytes, so the single U+2026 in the page takes up three.
  EXPECT_EQ(text.size(), 183u);
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  // The body text ends in one U+2026, not three full stops, and the page in a line feed.
  EXPECT_TRUE(text.ends_with("server\xE2\x80\xA6</body></html>\n")) << text;
  EXPECT_EQ(text,
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zarn Video "
            "Editor</title></head>\n<body style=\"font-family:system-ui;margin:2rem\">Starting "
            "local editor server\xE2\x80\xA6</body></html>\n");

  for (std::string_view miss : {"index.html", "/", "", "/index.html/", "/INDEX.HTML", "/index"})
    EXPECT_FALSE(context().assets.get(miss)) << miss;
  EXPECT_TRUE(context().assets.csp_hashes("/index.html").empty());
}

TEST(StartPage, LookupGivesAFreshCopyAndTheTableListsOneEntry) {
  auto first = *context().assets.get("/index.html");
  // Writes to the returned vector only; the next lookup must still begin with "<".
  first[0] = 'X';
  EXPECT_EQ(context().assets.get("/index.html")->front(), '<');

  const auto entries = context().assets.iter();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/index.html");
  // Equal pointers show that the listing refers to the compiled-in bytes, where get() hands out a
  // copy.
  EXPECT_EQ(entries[0].bytes.data(), config::kStartPage);  // referenced in place
}

TEST(Configuration, NamesTheProductAndDeclaresNoWindow) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "Zarn Video Editor");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "com.zarn.videoeditor");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.enable_gtk_app_id);
  EXPECT_FALSE(c.with_global_script);
  // Fails if either of the two policies is set.
  EXPECT_FALSE(c.csp || c.dev_csp);
  EXPECT_TRUE(c.capabilities.empty());
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/mervane-node"});
}

TEST(PackageInfo, CarriesNameAndParsedVersion) {
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "Zarn Video Editor");
  EXPECT_EQ(p.version, (window_shell::Version{0, 1, 1, "", ""}));
  EXPECT_TRUE(p.authors.empty());
  EXPECT_TRUE(p.description.starts_with("Zarn Video Editor "));
  EXPECT_EQ(p.description.find('\n'), std::string::npos);
  EXPECT_EQ(p.crate_name, "mervane-desktop");
}

TEST(WindowIcon, Is32By32RgbaCompiledIn) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels with four bytes each make 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // Comparing the pointers shows that the icon refers to the compiled-in array and is not a copy.
  EXPECT_EQ(icon.rgba.data(), config::kWindowIcon);
  EXPECT_FALSE(context().app_icon);
  // Premultiplied: no colour channel exceeds its pixel's alpha.
  for (size_t i = 0; i < icon.rgba.size(); i += 4)
    for (size_t k = 0; k < 3; ++k) ASSERT_LE(icon.rgba[i + k], icon.rgba[i + 3]) << i;
}

// Names have the form "core:group|command". The test first checks the name table itself, then that
// the permission map holds exactly these names, each allowed for local content in the window
// "main".
TEST(PermissionSet, HoldsTheNineGroupsInAscendingOrder) {
  const auto& set = context().permissions;
  const auto names = config::command_names();
  // The sum of the group counts below: 7 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 = 88.
  ASSERT_EQ(names.size(), 88u);
  ASSERT_EQ(set.allowed_commands.size(), 88u);
  EXPECT_TRUE(set.denied_commands.empty());
  EXPECT_TRUE(set.command_scopes.empty() && set.global_scopes.empty() && set.scope_caches.empty());
  EXPECT_FALSE(set.has_app_manifest);

  // Each group once, in table order, with its count.
  const std::array<std::pair<std::string_view, size_t>, 9> groups = {{{"app", 7},
                                                                      {"event", 4},
                                                                      {"image", 5},
                                                                      {"menu", 22},
                                                                      {"path", 8},
                                                                      {"resources", 1},
                                                                      {"tray", 11},
                                                                      {"webview", 4},
                                                                      {"window", 26}}};
  // Collects runs of neighbouring names with the same group. A group that came up again after
  // another would open a second run and upset the comparison with the table.
  std::vector<std::pair<std::string, size_t>> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (i > 0) {
      EXPECT_LT(names[i - 1], name);  // byte order, and no name twice
    }
    ASSERT_TRUE(name.starts_with("core:")) << name;
    const size_t bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    // Requires at least one character after the bar, so that no command is empty.
    ASSERT_LT(bar + 1, name.size()) << name;
    // 5 is the length of "core:". In "core:app|x" the bar is at 8, so three characters from 5 give
    // "app".
    const std::string group(name.substr(5, bar - 5));
    if (seen.empty() || seen.back().first != group) seen.emplace_back(group, 0);
    ++seen.back().second;
  }
  ASSERT_EQ(seen.size(), groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(seen[g].first, groups[g].first);
    EXPECT_EQ(seen[g].second, groups[g].second) << groups[g].first;
  }

  // The map is walked in step with the table, so its order is checked too. Both were found to hold
  // 88 entries above, which keeps the iterator from running past the end.
  auto it = set.allowed_commands.begin();
  for (std::string_view name : names) {
    ASSERT_EQ(it->first, name);
    // Has to stop the test on failure, because front() of an empty list is undefined.
    ASSERT_EQ(it->second.size(), 1u) << name;
    const auto& entry = it->second.front();
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(entry.origin)) << name;
    ASSERT_EQ(entry.windows.size(), 1u) << name;
    EXPECT_EQ(entry.windows[0].text(), "main");
    EXPECT_TRUE(entry.webviews.empty());
    EXPECT_FALSE(entry.scope);
    ++it;
  }
}

// What a build yields, as text, so that two processes' builds can be compared.
std::string fingerprint(const Context& c) {
  std::string out =
      c.config.product_name + '\n' + c.config.identifier + '\n' + c.package_info.description + '\n';
  // Reads the first window of the first entry without a check, so every command needs at least one
  // of each.
  for (const auto& [name, entries] : c.permissions.allowed_commands)
    out += name + ':' + entries[0].windows[0].text() + '\n';
  out.append(reinterpret_cast<const char*>(c.default_window_icon.rgba.data()),
             c.default_window_icon.rgba.size());
  out += as_text(*c.assets.get("/index.html"));
  return out;
}

// The child calls config::inner() itself, because context() could hand it the copy inherited from
// the parent, and the comparison would then prove nothing.
TEST(Context, TwoProcessesBuildTheSameContents) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test runner. It leaves by _exit, which skips the exit
  // handlers and stdio buffers it inherited.
  if (pid == 0) {
    ::close(fds[0]);
    auto built = config::inner();
    const std::string text = built ? fingerprint(*built) : "failed";
    const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string theirs;
  char buffer[4096];
  // read returns 0 only when every write end is closed, which is why the parent closes its own
  // first. The pipe is emptied before waitpid, since a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    theirs.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A zero status only says that the whole text was written. A failed build also exits with 0, but
  // sends "failed", which the comparison below catches.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(theirs, fingerprint(context()));
}

}  // namespace
