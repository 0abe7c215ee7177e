// Which program the engine starts as the browser.
#pragma once

#include <expected>
#include <string>

namespace engine {

// The program behind `path`: the file itself when it is a program, the program that a
// wrapper script ends in (its `exec` line, or <prefix>/lib/<name>/<name> beside
// <prefix>/bin/<name>) when it is a script; an error when a script leads to no program.
std::expected<std::string, std::string> program_behind(const std::string& path);

// The browser to start: the environment variable `setting` as it stands when set (whoever
// sets it chose what runs), else the program behind "chromium" on PATH.
std::expected<std::string, std::string> find_chromium(const char* setting);

}  // namespace engine
