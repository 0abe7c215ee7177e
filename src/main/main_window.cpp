/*
 * Parses an address, adds the root slash a browser would add, and builds the window on the result.
 * Parsing comes first, so a bad address returns its error before a window builder exists. Parser
 * and window failures reach the caller as the same error type.
 */
#include "main/main_window.hpp"

#include <boost/url/parse.hpp>

#include "main/diagnostics.hpp"

namespace desktop {
namespace {

constexpr std::string_view kLabel = "main";
constexpr std::string_view kTitle = "Zarn Video Editor 0.1.1";
constexpr window_shell::LogicalSize kInnerSize{1440.0, 900.0};
constexpr window_shell::LogicalSize kMinInnerSize{960.0, 600.0};

// For these schemes browsers take an empty path to mean "/".
bool special_scheme(boost::urls::scheme id) {
  using boost::urls::scheme;
  return id == scheme::http || id == scheme::https || id == scheme::ws || id == scheme::wss ||
         id == scheme::ftp || id == scheme::file;
}

}  // namespace

std::expected<boost::urls::url, std::string> normal_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return std::unexpected("the address " + std::string(text) +
                           " is not a valid address: " + parsed.error().message());
  }
  // The parser reads "http://h:80x" as port 80 and path "x"; no browser would.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return std::unexpected("the address " + std::string(text) + " is not a valid address");
  }
  // The error page's data: address has no authority, so it leaves here as written.
  if (!special_scheme(parsed->scheme_id()) || !parsed->has_authority() ||
      parsed->encoded_host().empty() || !parsed->encoded_path().empty()) {
    return boost::urls::url(*parsed);
  }
  // The "/" goes right after the authority, by hand: the parser's own path setter writes
  // "/./" here.
  std::string text_with_root(parsed->buffer());
  text_with_root.insert(parsed->scheme().size() + 3 + parsed->encoded_authority().size(), "/");
  return boost::urls::url(text_with_root);
}

std::expected<void, window_shell::Error> open_window(const window_shell::AppHandle& app,
                                                     std::string_view address) {
  auto url = normal_address(address);
  if (!url) return std::unexpected(window_shell::Error{url.error()});

  window_shell::WindowBuilder builder(app, std::string(kLabel), std::move(*url));
  builder.title(std::string(kTitle));
  // The temporary list lives until the loop ends, so its strings can be moved out.
  for (std::string& script : diagnostics_scripts()) {
    builder.initialization_script(std::move(script));
  }
  builder.inner_size(kInnerSize).min_inner_size(kMinInnerSize);
  auto window = builder.build();
  if (!window) return std::unexpected(window.error());
  return {};
}

}  // namespace desktop
