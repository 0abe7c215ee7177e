// Starting and ending the browser's processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// What a child starts with: argv[0] is the executable's path. Standard input reads the null
// device; standard output and error go to `output_fd`. When `command_fd`/`event_fd` are
// given they become the child's descriptors 3 and 4. Every other descriptor is closed.
struct SpawnSpec {
  std::vector<std::string> argv;
  int output_fd = -1;
  int command_fd = -1;
  int event_fd = -1;
  std::vector<std::string> env;  // "NAME=value" entries on top of the shell's environment
};

// Starts the child in a process group of its own, to die with the calling thread
// (PR_SET_PDEATHSIG); its pid, or why it could not be started (exec errors included).
std::expected<pid_t, std::string> spawn_child(const SpawnSpec& spec);

// The executable's path: a name with a "/" is taken as it stands, another is looked up in
// PATH; nothing when there is no runnable file.
std::optional<std::string> find_executable(const std::string& name);

// The child's exit status as text ("exit status 1", "signal 9"), once it has ended; reaps
// it unless `keep` (then it stays a zombie, holding its pid and group).
std::optional<std::string> child_ended(pid_t pid, bool keep = false);

// Waits up to `grace` for the child to end, then SIGKILLs whatever is left of its process
// group and reaps the child. Its status text.
std::string end_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace engine
