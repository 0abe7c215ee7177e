/*
 * Boots the servers, checks the editor address they give and opens the window on it, or on a page
 * that describes the failure. A failed boot and a refused address become the same error value, so
 * both are logged and shown alike. The page travels inside its own address and needs no server:
 * the texts are HTML-escaped first, then the whole page is percent-encoded.
 */
#include "main/setup.hpp"

#include <boost/url/parse.hpp>

#include <cstdio>

#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "main/exit_handler.hpp"
#include "main/main_window.hpp"
#include "supervisor/launch_plan.hpp"

namespace desktop {
namespace {

// The page around its two placeholders; the Korean texts are the product's own.
constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><title>Zarn Video Editor</title><body "
    "style='font-family:system-ui;margin:2rem;max-width:60rem'><h2>로컬 편집 서버를 "
    "시작하지 못했습니다</h2><pre style='white-space:pre-wrap'>";
constexpr std::string_view kPageMiddle = "</pre><p>로그 위치: <code>";
constexpr std::string_view kPageTail = "</code></p></body>";
// Sizes are in bytes: the four Korean letters of kPageMiddle take 12 of its 30. A changed text
// must change its number too.
static_assert(kPageHead.size() == 226 && kPageMiddle.size() == 30 && kPageTail.size() == 18);

constexpr std::string_view kDataPrefix = "data:text/html;charset=utf-8,";

bool unreserved(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

bool valid_port(std::string_view digits) {
  // Five digits keep the value at 99999 or less, so it cannot overflow. Leading zeros count:
  // "00080" passes as 80, "000080" does not.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text; from the same place, the "&" of "&amp;" would
  // match forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::expected<void, window_shell::Error> setup(window_shell::App& app) {
  const window_shell::AppHandle handle = app.handle();
  const std::string logs = log_folder(supervisor::application_data_dir(handle));

  std::expected<std::string, std::string> editor = supervisor::boot(handle);
  if (editor) {
    // Servers that boot started are not stopped when the address is refused; they run until the
    // exit event.
    if (auto local = check_editor_address(*editor); !local) {
      editor = std::unexpected(local.error());
    }
  }
  // Comes before the stop check, so a boot error is logged even when no window opens.
  if (!editor) report_error_line(editor.error());

  // A signal arrived while the servers booted: end like a closed window, which reaps them.
  if (common::stop_requested()) {
    handle.exit();
    // Success, because an error would end the process without the exit event that reaps the
    // servers.
    return {};
  }

  const std::string address = editor ? *editor : error_page_address(editor.error(), logs);
  auto opened = open_window(handle, address);
  if (!opened) {
    // The window shell ends the process without the exit event, so nothing else would stop
    // the servers. It reports the error itself, so nothing is written here.
    stop_servers(handle);
    return std::unexpected(opened.error());
  }
  return {};
}

std::string log_folder(const std::expected<std::string, std::string>& data_dir) {
  return data_dir ? common::path_join(*data_dir, "logs") : std::string(".");
}

std::expected<void, std::string> check_editor_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    return std::unexpected("attach address " + std::string(address) + " is not a valid address");
  }
  const boost::urls::url_view& url = *parsed;
  const bool local = url.scheme_id() == boost::urls::scheme::http && url.has_authority() &&
                     !url.has_userinfo() && url.host_type() == boost::urls::host_type::ipv4 &&
                     url.encoded_host() == "127.0.0.1" && url.has_port() &&
                     valid_port(url.port()) &&
                     (url.encoded_path().empty() || url.encoded_path().front() == '/');
  if (!local) {
    return std::unexpected("attach address " + std::string(address) +
                           " is not a local http address");
  }
  return {};
}

void report_error_line(std::string_view error) {
  std::string line = "[mervane-desktop] ";
  line.append(error);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string html_escape(std::string_view text) {
  // "&" goes first, or the "&lt;" made from "<" would become "&amp;lt;". Quotes can stay, since
  // the page puts these texts between tags, not in attributes.
  std::string escaped = replace_all(std::string(text), "&", "&amp;");
  escaped = replace_all(std::move(escaped), "<", "&lt;");
  return replace_all(std::move(escaped), ">", "&gt;");
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // A space, 0x20, becomes "%20"; a three-byte Korean letter becomes three such groups.
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0xF]);
    }
  }
  return encoded;
}

std::string error_page(std::string_view error_text, std::string_view log_folder) {
  const std::string error = html_escape(error_text);
  const std::string folder = html_escape(common::lossy_utf8(log_folder));
  std::string page;
  page.reserve(kPageHead.size() + error.size() + kPageMiddle.size() + folder.size() +
               kPageTail.size());
  page.append(kPageHead).append(error).append(kPageMiddle).append(folder).append(kPageTail);
  return page;
}

std::string error_page_address(std::string_view error_text, std::string_view log_folder) {
  std::string address(kDataPrefix);
  // Left raw, a "#" in the error text would start a fragment and cut the page short.
  address += percent_encode(error_page(error_text, log_folder));
  return address;
}

}  // namespace desktop
