/*
 * Answers an application handle's questions from the AppState it shares: managed values by type,
 * the context, and the data and resource folders. The folders are worked out anew on each call
 * from the environment or the executable's path, and failures come back as text. A detached handle
 * gets a state of its own without a runtime.
 */
#include <cerrno>

#include "common/text.hpp"
#include "platform/window_shell/app_state.hpp"

namespace window_shell {
namespace {

// A path set in the state wins over asking the system, so resource_dir can be steered without
// moving the executable.
std::expected<std::string, std::string> running_executable(const AppState& state) {
  if (state.exe_path) return *state.exe_path;
  std::string error;
  auto path = common::executable_path(&error);
  if (!path) return std::unexpected(error);
  return *path;
}

}  // namespace

// Null when no value of that type is managed. The pointer leads into the map itself, so it holds
// only while the entry exists.
std::any* AppHandle::find_state(std::type_index type) const {
  auto found = state_->shared_state.find(type);
  return found == state_->shared_state.end() ? nullptr : &found->second;
}

const Context& AppHandle::context() const {
  return state_->context;
}

std::expected<std::string, std::string> AppHandle::app_data_dir() const {
  std::string base;
  // A relative XDG_DATA_HOME is passed over in favour of HOME, just like an unset or empty one.
  if (auto xdg = common::env_bytes("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else if (auto home = common::env_bytes("HOME"); home && !home->empty()) {
    base = common::path_join(*home, ".local/share");
  } else {
    return std::unexpected(std::string("unknown path"));
  }
  return common::path_join(base, state_->context.config.identifier);
}

std::expected<std::string, std::string> AppHandle::resource_dir() const {
  auto exe = running_executable(*state_);
  if (!exe) return std::unexpected(exe.error());
  auto folder = common::parent_folder(*exe);
  if (!folder) return std::unexpected(std::string("unknown path"));
  const size_t slash = folder->rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(*folder)
                                    : std::string_view(*folder).substr(slash + 1);
  // The whole last component is compared, so /opt/x/bin matches but /opt/x/cabin does not and is
  // returned as it stands.
  if (last == "bin") {
    return common::path_join(common::path_join(*folder, "../lib"),
                             state_->context.package_info.name);
  }
  return *folder;
}

// With no runtime set, exit() on such a handle does nothing.
AppHandle detached_handle(Context context,
                          std::unordered_map<std::type_index, std::any> shared_state,
                          std::optional<std::string> exe_path) {
  auto state = std::make_shared<AppState>();
  state->context = std::move(context);
  state->shared_state = std::move(shared_state);
  state->exe_path = std::move(exe_path);
  return AppHandle(std::move(state));
}

}  // namespace window_shell
