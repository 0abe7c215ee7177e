#include "main/engine_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace {

// Every place beside the executable that may hold the engine, in the order they are tried.
std::vector<std::string> candidates(const std::string& folder) {
  std::vector<std::string> out = {
      common::path_join(folder, "resources/cef"),
      common::path_join(folder, "../resources/cef"),
      common::path_join(folder, "Frameworks"),
      common::path_join(folder, "../Frameworks"),
  };
  // Installed layouts put the engine under ../lib/<product>/resources/cef; every entry is
  // a candidate, in the order the listing gives them.
  const std::string lib = common::path_join(folder, "../lib");
  DIR* dir = ::opendir(lib.c_str());
  if (!dir) return out;
  for (;;) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or a failed read: keep what was read so far
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(common::path_join(common::path_join(lib, name), "resources/cef"));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

bool cef_present(std::string_view folder) {
  for (const char* marker : {"libcef.so", "libcef.dll", "Chromium Embedded Framework.framework"}) {
    struct stat info;
    if (::stat(common::path_join(folder, marker).c_str(), &info) == 0) return true;
  }
  return false;
}

void find_engine_folder() {
  if (const auto current = common::env_text("CEF_PATH"); current && cef_present(*current)) return;
  const auto exe = common::executable_path();
  if (!exe) return;
  const auto folder = common::parent_folder(*exe);
  if (!folder) return;
  for (const std::string& candidate : candidates(*folder)) {
    if (cef_present(candidate)) {
      ::setenv("CEF_PATH", candidate.c_str(), 1);
      return;
    }
  }
}
