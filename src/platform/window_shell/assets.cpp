#include "platform/window_shell/window_shell.hpp"

namespace window_shell {

std::optional<std::vector<unsigned char>> Assets::get(std::string_view path) const {
  // Keys are matched as written: no slash is added or dropped, no index file is implied.
  for (const Asset& asset : table_)
    if (asset.path == path)
      return std::vector<unsigned char>(asset.bytes.begin(), asset.bytes.end());
  return std::nullopt;
}

std::vector<std::string> Assets::csp_hashes(std::string_view) const {
  // The shell adds no content-security policy, so there is nothing to hash.
  return {};
}

}  // namespace window_shell
