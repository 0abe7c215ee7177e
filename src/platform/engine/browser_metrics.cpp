#include "platform/engine/browser_metrics.hpp"

#include <filesystem>
#include <system_error>

namespace engine {

void remove_browser_metrics(const std::string& profile_dir) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(profile_dir) / "BrowserMetrics";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // Only Chromium's own files; a missing folder or a file that will not go is no fault.
    if (name.starts_with("BrowserMetrics") && name.ends_with(".pma") &&
        entry.is_regular_file(error)) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

}  // namespace engine
