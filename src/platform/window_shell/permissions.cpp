/*
 * Decides whether a page may call a command. The page address is first reduced to an origin and
 * classed as local or remote; that class, the address and the caller's labels are then tested
 * against the command's denied entries and, if none of them applies, against its allowed ones. One
 * denied entry that applies ends the check. A granted call gets back the allowed entries that
 * applied.
 */
#include <boost/url/parse.hpp>

#include <cctype>

#include "common/text.hpp"
#include "platform/window_shell/window_shell.hpp"

namespace window_shell {
namespace {

// Scheme, host and port of a plain or secure web address; hosts compare without case.
struct WebOrigin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  // Tells a host name from an IP literal; equality ignores it.
  bool named_host = false;
  friend bool operator==(const WebOrigin& a, const WebOrigin& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for the negative values that bytes above 127 have
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<WebOrigin> web_origin(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return std::nullopt;
  const bool https = url->scheme_id() == boost::urls::scheme::https;
  if (!https && url->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  if (!url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  WebOrigin origin;
  origin.scheme = https ? "https" : "http";
  // Kept encoded: a percent-escaped host is not taken for one of the shell's own.
  origin.host = lower(url->encoded_host());
  origin.named_host = url->host_type() == boost::urls::host_type::name;
  // A missing port takes the scheme's default, so an http address without a port equals the same
  // address with ":80".
  origin.port = url->port().empty() ? (https ? 443 : 80) : url->port_number();
  return origin;
}

// The shell's front-end address is its own asset origin.
const WebOrigin& frontend_origin() {
  static const WebOrigin origin = *web_origin("http://" + std::string(kAssetHost));
  return origin;
}

bool is_local_page(std::string_view page_url) {
  const auto origin = web_origin(page_url);
  // An address that does not parse, or is neither http nor https, counts as remote.
  if (!origin) return false;
  // Only the host the shell serves its own assets on: any other ".localhost" name reaches
  // loopback servers (the editor's among them), which must stay remote.
  if (origin->named_host && origin->host == kAssetHost) return true;
  return *origin == frontend_origin();
}

bool any_matches(const std::vector<Pattern>& patterns, std::string_view label) {
  for (const Pattern& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

// An entry with a remote origin applies only to remote pages whose whole address matches its
// pattern; a local entry applies only to local pages.
bool applies(const PermissionEntry& entry, bool local, const Caller& caller) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&entry.origin)) {
    if (local || !remote->url.matches(caller.page_url)) return false;
  } else if (!local) {
    return false;
  }
  // Either label is enough, and an empty list matches nothing: with windows {"main"} and no
  // webviews, the entry covers every webview of window "main".
  return any_matches(entry.webviews, caller.webview_label) ||
         any_matches(entry.windows, caller.window_label);
}

std::string quoted(std::string_view text) {
  return "\"" + common::lossy_utf8(text) + "\"";
}

}  // namespace

// The pointers refer into context.permissions, so they hold only while the context lives and its
// entry lists stay unchanged. A successful result has at least one entry.
std::expected<std::vector<const PermissionEntry*>, std::string> check_command(
    const Context& context, std::string_view command, const Caller& caller) {
  const bool local = is_local_page(caller.page_url);
  const std::string where = " from window " + quoted(caller.window_label) + " (webview " +
                            quoted(caller.webview_label) + ") on the " +
                            (local ? "local" : "remote") + " page " + quoted(caller.page_url);
  const std::string key(command);

  const auto& denied = context.permissions.denied_commands;
  // Denials come first, so one that applies outweighs any number of allowed entries.
  if (auto it = denied.find(key); it != denied.end())
    for (const PermissionEntry& entry : it->second)
      if (applies(entry, local, caller))
        return std::unexpected("the command " + quoted(command) + " is denied" + where);

  const auto& allowed = context.permissions.allowed_commands;
  const auto it = allowed.find(key);
  // A command without a key here gets its own message, apart from one whose entries exist but do
  // not fit this caller.
  if (it == allowed.end())
    return std::unexpected("the command " + quoted(command) + " is not in the permission set");
  std::vector<const PermissionEntry*> granted;
  for (const PermissionEntry& entry : it->second)
    if (applies(entry, local, caller)) granted.push_back(&entry);
  if (granted.empty())
    return std::unexpected("the command " + quoted(command) + " is not allowed" + where);
  return granted;
}

}  // namespace window_shell
