// Where the engine says what went wrong: standard error and the engine log file.
#pragma once

#include <string>

namespace engine {

// The log file that reports are appended to as well; empty for none.
void set_report_log(const std::string& path);

// Writes "[engine] <text>" to standard error and appends it to the log file.
void report(const std::string& text);

}  // namespace engine
