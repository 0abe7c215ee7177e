// Finding the browser-engine folder and exporting it as CEF_PATH, before anything else runs.
#pragma once

#include <string_view>

// True when the folder holds libcef.so, libcef.dll or "Chromium Embedded Framework.framework"
// (any kind of entry, links followed); never fails.
bool cef_present(std::string_view folder);

// Leaves a CEF_PATH that names an engine folder alone; otherwise exports the first candidate
// beside the running executable that holds the engine. Sets nothing when none does.
void find_engine_folder();
