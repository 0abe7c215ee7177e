#include "platform/engine/chromium_executable.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace {

// Parent folders come first because ofstream does not create them, and chmod comes last because a
// new file has no execute bit. Writing to an existing path replaces its text, which lets a loop
// reuse one path for several wrappers.
void write_program(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the text is flushed and the file closed by the end of this
  // statement.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// PATH and MERVANE_CHROMIUM for one test, put back afterwards.
class Lookup : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "MERVANE_CHROMIUM"}) {
      const char* value = getenv(name);
      // An unset variable is saved as nullopt, not as "", so that TearDown can unset it again
      // instead of leaving it empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("PATH", (dir_ / "bin").c_str(), 1);
    unsetenv("MERVANE_CHROMIUM");
  }
  // gtest also runs this after a failed ASSERT, so the changed PATH does not reach later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::string at(const std::string& relative) const { return dir_ / relative; }

  test_support::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An ELF-like file: anything that does not start with "#!" is a program.
constexpr const char* kProgram =
    "\x7f"
    "ELF stand-in";

TEST_F(Lookup, FindsTheProgramBehindAWrapperScript) {
  // In the first row LIBDIR becomes <dir>/lib/chromium, so the exec line names
  // <dir>/lib/chromium/chromium. In the last row the script is <dir>/bin/chromium, which makes
  // <dir> the prefix and chromium the name.
  const struct {
    const char* name;
    std::string wrapper;
    const char* program;
  } cases[] = {
      {"Debian's form: variables, then exec",
       "#!/bin/sh\nAPPNAME=chromium\nLIBDIR=" + at("lib") +
           "/$APPNAME\nCHROMIUM_FLAGS=\"\"\nif [ -n \"$X\" ]; then\n  exit 1\nfi\n"
           "  exec $LIBDIR/$APPNAME $CHROMIUM_FLAGS \"$@\"\n",
       "lib/chromium/chromium"},
      {"quoted, braced, exec -a",
       "#!/bin/bash\nexport HERE='" + at("opt") + "'\nexec -a \"$0\" \"${HERE}/browser\" \"$@\"\n",
       "opt/browser"},
      {"a wrapper that starts another wrapper",
       "#!/bin/sh\nexec " + at("opt/inner.sh") + " \"$@\"\n", "opt/browser"},
      {"exec with what the lookup cannot read falls back on <prefix>/lib/<name>/<name>",
       "#!/bin/sh\nexec `pick` \"$@\"\n", "lib/chromium/chromium"},
  };
  write_program(at("lib/chromium/chromium"), kProgram);
  write_program(at("opt/browser"), kProgram);
  write_program(at("opt/inner.sh"), "#!/bin/sh\nexec " + at("opt/browser") + " \"$@\"\n");
  for (const auto& c : cases) {
    write_program(at("bin/chromium"), c.wrapper);
    const auto found = engine::find_chromium("MERVANE_CHROMIUM");
    // ASSERT, since reading *found below needs a value.
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(*found, at(c.program)) << c.name;
  }
}

TEST_F(Lookup, APlainProgramOnPathIsTakenAsItStands) {
  write_program(at("bin/chromium"), kProgram);
  EXPECT_EQ(engine::find_chromium("MERVANE_CHROMIUM"), at("bin/chromium"));
}

// The wrapper's own path is expected, not the bin/chromium it would exec.
TEST_F(Lookup, TheSettingWinsAndIsTakenAsItStands) {
  write_program(at("bin/chromium"), kProgram);
  write_program(at("mine/wrap.sh"), "#!/bin/sh\nexec " + at("bin/chromium") + " \"$@\"\n");
  setenv("MERVANE_CHROMIUM", at("mine/wrap.sh").c_str(), 1);
  EXPECT_EQ(engine::find_chromium("MERVANE_CHROMIUM"), at("mine/wrap.sh"));
  // A setting that names no file is an error; bin/chromium is still on PATH but is not used in its
  // place.
  setenv("MERVANE_CHROMIUM", at("mine/none").c_str(), 1);
  const auto missing = engine::find_chromium("MERVANE_CHROMIUM");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("MERVANE_CHROMIUM is set to"), std::string::npos);
}

TEST_F(Lookup, AScriptThatLeadsToNoProgramIsAnError) {
  // Nothing is written under lib here, so the fallback on <prefix>/lib/<name>/<name> has no file
  // to find. The second row also shows that a script naming itself ends in an error and not in an
  // endless loop.
  const struct {
    const char* name;
    std::string wrapper;
  } cases[] = {{"no exec", "#!/bin/sh\necho hello\n"},
               {"exec of itself", "#!/bin/sh\nexec " + at("bin/chromium") + " \"$@\"\n"},
               {"exec of a missing file", "#!/bin/sh\nexec " + at("gone/chromium") + "\n"}};
  for (const auto& c : cases) {
    write_program(at("bin/chromium"), c.wrapper);
    const auto found = engine::find_chromium("MERVANE_CHROMIUM");
    ASSERT_FALSE(found) << c.name;
    EXPECT_NE(found.error().find("is a script"), std::string::npos) << found.error();
    EXPECT_NE(found.error().find("MERVANE_CHROMIUM"), std::string::npos) << found.error();
  }
  // With the script gone, PATH holds no chromium at all, which must fail as well.
  unlink(at("bin/chromium").c_str());
  EXPECT_FALSE(engine::find_chromium("MERVANE_CHROMIUM"));
}

}  // namespace

namespace {

TEST(DebianChromium, TheWrapperLeadsToTheBrowserProgram) {
  // Both files are required, because other systems may have a /usr/bin/chromium with a different
  // layout behind it.
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists("/usr/lib/chromium/chromium")) {
    GTEST_SKIP() << "Debian's chromium package is not installed";
  }
  EXPECT_EQ(engine::program_behind("/usr/bin/chromium"), "/usr/lib/chromium/chromium");
}

}  // namespace
