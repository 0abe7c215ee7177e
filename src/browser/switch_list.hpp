// The engine switch list: the switches that the program adds to every engine process's
// command line, the operations that build it, and the writer that puts it on a command line.
#pragma once

#include <string_view>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/window_shell/window_shell.hpp"

namespace browser {

// Switch text ("--name", or a bare text) and a value that may be absent; absent and empty
// differ.
using SwitchEntry = window_shell::EngineSwitch;
// Entries in the order appended; one name may stand more than once.
using SwitchList = std::vector<SwitchEntry>;

// The text without all of its leading hyphens (a view into `text`); empty for an empty or
// all-hyphen text.
std::string_view switch_name(std::string_view text);

// Adds `item` to the comma-joined value of the first entry named `name`, unless one of its
// pieces, trimmed of white space, already equals it; appends "--name" = item when no entry
// has that name.
void extend_switch_value(SwitchList& list, std::string_view name, std::string_view item);

// Appends "--name" without a value unless an entry has that name.
void append_switch_if_absent(SwitchList& list, std::string_view name);

// Appends "--name" = value (an empty value stays a value) unless an entry has that name.
void set_switch_value_if_absent(SwitchList& list, std::string_view name, std::string_view value);

// Writes the list onto the command line in order (switch with value, switch, or plain
// argument for a bare text without value), then releases the command line once. A null
// command line is left alone; a null member is not called.
void write_switches(const SwitchList& list, cef_command_line_t* command_line);

}  // namespace browser
