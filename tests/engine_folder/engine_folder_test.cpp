/*
 * Starts a probe program inside a made-up install layout and compares what it prints about
 * CEF_PATH with the expected text; cef_present is also called directly on single folders. The
 * probe runs as a child process, so each search gets its own environment, working folder and
 * executable path. Case texts carry tokens, which are expanded to the test's temporary folder
 * before entries are made or results compared.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/engine_folder.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_dirs;
using test_support::TempDir;
using test_support::write_file;

// "{root}" and "{bin}" in a case's texts stand for the layout's folders.
std::string expand(std::string text, const std::string& root, const std::string& bin) {
  // The search restarts from the beginning after each replacement, so a value that contained its
  // own token would loop forever. With a root of /r, "{bin}/zarn" becomes /r/opt/app/bin/zarn.
  for (auto [token, value] : {std::pair<std::string, std::string>{"{root}", root}, {"{bin}", bin}})
    for (size_t at; (at = text.find(token)) != std::string::npos;)
      text.replace(at, token.size(), value);
  return text;
}

// Makes a file, or a folder when the path ends in "/".
void make_entry(const std::string& path) {
  if (path.ends_with("/")) {
    make_dirs(path);
  } else {
    make_dirs(fs::path(path).parent_path());
    write_file(path, "");
  }
}

struct ChildResult {
  std::string out;
  // Stays -1 when no child ran. That does not read as a normal exit on Linux, so the check in
  // search fails instead of passing on empty output.
  int status = -1;
};

// Runs the program with only CEF_PATH (when given) in its environment, in `cwd`, and reaps it.
ChildResult run_child(const std::string& program, const std::optional<std::string>& cef_path,
                      const std::string& cwd) {
  // An empty path gives "CEF_PATH=", a variable that is set but empty, while nullopt adds no entry
  // at all. The cases tell these two apart.
  const std::string variable = cef_path ? "CEF_PATH=" + *cef_path : "";
  // Prepared before the fork, since the child may not allocate. The entry points into variable,
  // which therefore has to stay alive until the exec.
  std::vector<char*> env;
  if (cef_path) env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  int fds[2];
  // Close-on-exec drops the child's two original ends, and only the copy on its standard output
  // stays open. The parent closes its write end as well; otherwise the read loop would never see
  // the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[4096];
  // Reads to the end before waiting for the child. In the other order, a child that filled the
  // pipe would block on writing while the parent blocked on its exit.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // After a failed fork pid is -1, and waitpid(-1) would wait for any child of the test process,
  // hence the check.
  if (pid > 0) ::waitpid(pid, &result.status, 0);
  return result;
}

// A layout like an installed program: the probe copied to <root>/opt/app/bin/zarn.
class EngineFolderSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are compared as text with what the probe works out from its own location, so
    // links in the temporary folder's path are resolved first.
    root_ = fs::canonical(tmp_.path()).string();
    bin_ = root_ + "/opt/app/bin";
    make_dirs(bin_);
    // Copied and not linked, because a start through a link searches beside the link's target,
    // which would lead out of this layout.
    fs::copy_file(ENGINE_FOLDER_PROBE, bin_ + "/zarn");
  }

  std::string at(const std::string& text) const { return expand(text, root_, bin_); }

  // CEF_PATH as the probe leaves it, or "<unset>".
  std::string search(const std::optional<std::string>& cef_path,
                     const std::string& exe = "{bin}/zarn") {
    // The working folder is root_, and that is what an empty CEF_PATH refers to in the cases.
    const ChildResult child = run_child(at(exe), cef_path, root_);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    return child.out;
  }

  TempDir tmp_;
  std::string root_, bin_;
};

struct SearchCase {
  const char* name;
  std::vector<std::string> entries;                        // files, or folders ending in "/"
  std::vector<std::pair<std::string, std::string>> links;  // link path, target
  std::optional<std::string> cef_path;
  // The exact text, not just the same folder: a trailing slash or a "/../" has to come out as
  // written. An empty text means set but empty, and "<unset>" means no variable.
  std::string expected;
};

class EngineFolderCases : public EngineFolderSearch,
                          public ::testing::WithParamInterface<SearchCase> {};

TEST_P(EngineFolderCases, LeavesOrExportsCefPath) {
  const SearchCase& c = GetParam();
  for (const std::string& entry : c.entries) make_entry(at(entry));
  for (const auto& [link, target] : c.links) {
    make_dirs(fs::path(at(link)).parent_path());
    // Only the link's path is expanded; the target is stored as given. "nowhere" is thus looked up
    // in the link's own folder, where no such entry exists.
    fs::create_symlink(target, at(link));
  }
  const std::optional<std::string> cef_path =
      c.cef_path ? std::optional<std::string>(at(*c.cef_path)) : std::nullopt;
  EXPECT_EQ(search(cef_path), at(c.expected));
}

const std::string kBeside = "{bin}/resources/cef/libcef.so";
// Expected results write this folder as {bin}/../resources/cef. As {bin} is {root}/opt/app/bin,
// both lead to the same place, but the search does not shorten the path it exports.
const std::string kAbove = "{root}/opt/app/resources/cef/libcef.so";

// Where CEF_PATH should be kept, kBeside is often present as well: had the search run, it would
// have given {bin}/resources/cef, so the unchanged value shows that it did not. The non-UTF-8 path
// has a marker and is still passed over, but it stays in place when nothing else is found. The
// case names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EngineFolderCases,
    ::testing::Values(
        SearchCase{"ValidCefPathKeptWithTrailingSlash",
                   {"{root}/engine/libcef.so", kBeside},
                   {},
                   "{root}/engine/",
                   "{root}/engine/"},
        SearchCase{"DllMarkerCounts",
                   {"{root}/engine/libcef.dll", kBeside},
                   {},
                   "{root}/engine",
                   "{root}/engine"},
        SearchCase{"FrameworkFolderCounts",
                   {"{root}/engine/Chromium Embedded Framework.framework/", kBeside},
                   {},
                   "{root}/engine",
                   "{root}/engine"},
        SearchCase{"MarkerlessCefPathReplaced",
                   {"{root}/engine/", kBeside},
                   {},
                   "{root}/engine",
                   "{bin}/resources/cef"},
        SearchCase{"MarkerlessCefPathKeptWhenNothingFound",
                   {"{root}/engine/"},
                   {},
                   "{root}/engine",
                   "{root}/engine"},
        SearchCase{"UnsetStaysUnsetWhenNothingFound", {}, {}, std::nullopt, "<unset>"},
        SearchCase{"NonUtf8CefPathSearchedPast",
                   {"{root}/engine\xff/libcef.so", kAbove},
                   {},
                   "{root}/engine\xff",
                   "{bin}/../resources/cef"},
        SearchCase{"NonUtf8CefPathKeptWhenNothingFound",
                   {"{root}/engine\xff/libcef.so"},
                   {},
                   "{root}/engine\xff",
                   "{root}/engine\xff"},
        SearchCase{"EmptyCefPathIsWorkingFolder", {"{root}/libcef.so", kBeside}, {}, "", ""},
        SearchCase{"EmptyCefPathWithoutMarkerReplaced", {kBeside}, {}, "", "{bin}/resources/cef"},
        SearchCase{"DanglingLinkIsNoMarker",
                   {kAbove},
                   {{kBeside, "nowhere"}},
                   std::nullopt,
                   "{bin}/../resources/cef"},
        SearchCase{
            "FolderNamedLibcefCounts", {kBeside + "/"}, {}, std::nullopt, "{bin}/resources/cef"},
        SearchCase{
            "FirstOfTwoCandidatesWins", {kBeside, kAbove}, {}, std::nullopt, "{bin}/resources/cef"},
        SearchCase{"FrameworksAboveExecutable",
                   {"{root}/opt/app/Frameworks/Chromium Embedded Framework.framework/"},
                   {},
                   std::nullopt,
                   "{bin}/../Frameworks"},
        SearchCase{"LibEntryKeepsDotDot",
                   {"{root}/opt/app/lib/Zarn Video Editor/resources/cef/libcef.so"},
                   {},
                   std::nullopt,
                   "{bin}/../lib/Zarn Video Editor/resources/cef"},
        SearchCase{"FixedCandidatesBeforeLib",
                   {"{root}/opt/app/lib/Zarn Video Editor/resources/cef/libcef.so",
                    "{root}/opt/app/Frameworks/libcef.so"},
                   {},
                   std::nullopt,
                   "{bin}/../Frameworks"}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of a folder listing depends on the file system, so the test can't name the winner in
// advance. It lists lib itself and expects the probe to pick the same first entry, which requires
// that lib does not change in between.
TEST_F(EngineFolderSearch, LibListingOrderDecidesNotNames) {
  // Several names, so that the listing's first is unlikely to be the sorted first too.
  const std::string lib = root_ + "/opt/app/lib";
  for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"})
    make_entry(lib + "/" + name + "/resources/cef/libcef.so");
  std::string first;
  DIR* dir = ::opendir(lib.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    // Copied at once, since the entry belongs to the open listing and is not valid after closedir.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      first = name;
      break;
    }
  }
  ::closedir(dir);
  EXPECT_EQ(search(std::nullopt), bin_ + "/../lib/" + first + "/resources/cef");
}

TEST_F(EngineFolderSearch, StartThroughLinkSearchesBesideTarget) {
  make_entry(at(kBeside));
  // This marker lies beside the link. If the search used the path it was started by, it would find
  // this one and give the elsewhere folder.
  make_entry(root_ + "/elsewhere/resources/cef/libcef.so");
  fs::create_symlink(bin_ + "/zarn", root_ + "/elsewhere/zarn");
  EXPECT_EQ(search(std::nullopt, "{root}/elsewhere/zarn"), bin_ + "/resources/cef");
}

// The name has to match in full and lie directly in the folder, so libcef.so.1 and a marker two
// levels down don't count. Whether it is a file or a folder makes no difference.
TEST(CefPresent, AcceptsAnyMarkerOfAnyKindAndNothingElse) {
  TempDir tmp;
  const struct {
    std::string entry;  // under the tested folder; a folder when it ends in "/"
    bool present;
  } cases[] = {
      {"libcef.so", true},
      {"libcef.dll", true},
      {"Chromium Embedded Framework.framework/", true},
      {"libcef.so/", true},
      {"libcef.so.1", false},
      {"resources/cef/libcef.so", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder for each case keeps one case's marker from making the next one pass.
    const std::string folder = tmp / std::to_string(n++);
    make_entry(folder + "/" + c.entry);
    EXPECT_EQ(cef_present(folder), c.present) << c.entry;
  }
  const std::string dangling = tmp / "dangling";
  make_dirs(dangling);
  // The link itself exists but its target does not, so the check has to follow links and not
  // merely look for the name.
  fs::create_symlink("missing", dangling + "/libcef.so");
  EXPECT_FALSE(cef_present(dangling));
  EXPECT_FALSE(cef_present(tmp / "no-such-folder"));
}

}  // namespace
