// The per-launch metrics files Chromium leaves in a profile.
#pragma once

#include <string>

namespace engine {

// Removes <profile>/BrowserMetrics/BrowserMetrics-*.pma: Chromium writes one of 4 MiB at
// every start and, with metrics reporting off, never removes one. Call only while holding
// the profile lock, before the browser starts.
void remove_browser_metrics(const std::string& profile_dir);

}  // namespace engine
