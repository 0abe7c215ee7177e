/*
 * Connects the engine's browser-process callbacks to the shell's RuntimeContext. A
 * reference-counted handler object is handed to the engine as a C struct, and each callback casts
 * that struct back to reach the context and the deep-link schemes. Context initialisation becomes
 * a Ready event passed to raise; a relaunch is reduced to at most one deep link for open_url.
 * Events go to the queue until someone replaces the context's callback.
 */
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <type_traits>

#include "platform/window_shell/window_shell.hpp"

namespace window_shell {
namespace {

// The engine holds the handler by its C struct, the first member, so the struct's address
// is the object's.
struct BrowserProcessHandler {
  cef_browser_process_handler_t cef;
  // Starts at one for the reference the maker returns; the object deletes itself when this reaches
  // zero.
  std::atomic<int> refs;
  // Shared ownership keeps the context alive for as long as the engine holds the handler.
  std::shared_ptr<RuntimeContext> context;
  std::vector<std::string> deep_link_schemes;
};
// The casts between the object and its first member rely on standard layout; a virtual function
// added to the struct would stop the build here.
static_assert(std::is_standard_layout_v<BrowserProcessHandler>);

// Works because base opens the C struct and the C struct opens the object, so all three share one
// address.
BrowserProcessHandler* self_of(cef_base_ref_counted_t* base) {
  return reinterpret_cast<BrowserProcessHandler*>(base);
}

void add_ref(cef_base_ref_counted_t* base) {
  self_of(base)->refs.fetch_add(1, std::memory_order_relaxed);
}

int release(cef_base_ref_counted_t* base) {
  BrowserProcessHandler* self = self_of(base);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the delete.
  if (self->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
  delete self;
  return 1;
}

int has_one_ref(cef_base_ref_counted_t* base) {
  return self_of(base)->refs.load(std::memory_order_acquire) == 1;
}

int has_at_least_one_ref(cef_base_ref_counted_t* base) {
  return self_of(base)->refs.load(std::memory_order_acquire) >= 1;
}

void on_context_initialized(cef_browser_process_handler_t* handler) {
  RunEvent ready;
  ready.kind = EventKind::Ready;
  reinterpret_cast<BrowserProcessHandler*>(handler)->context->raise(std::move(ready));
}

// Gives an empty string for null text or a failed conversion.
std::string to_utf8(const cef_string_t& text) {
  cef_string_utf8_t converted{};
  std::string result;
  if (text.str && cef_string_utf16_to_utf8(text.str, text.length, &converted) && converted.str) {
    result.assign(converted.str, converted.length);
  }
  // Runs on every path to free the converter's buffer; the zeroed struct makes it harmless when
  // nothing was converted.
  cef_string_utf8_clear(&converted);
  return result;
}

std::vector<std::string> plain_arguments(cef_command_line_t* command_line) {
  std::vector<std::string> arguments;
  if (!command_line->get_arguments) return arguments;
  cef_string_list_t list = cef_string_list_alloc();
  command_line->get_arguments(command_line, list);
  const size_t count = cef_string_list_size(list);
  for (size_t i = 0; i < count; ++i) {
    cef_string_t value{};
    if (cef_string_list_value(list, i, &value)) arguments.push_back(to_utf8(value));
    // Each turn frees the string the list call put into value.
    cef_string_utf16_clear(&value);
  }
  cef_string_list_free(list);
  return arguments;
}

// Schemes compare without case and over their full length: "MyApp" equals "myapp", but "app" does
// not equal "apps".
bool same_scheme(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A relaunch is the application's business only when it carries one deep link; anything
// else would open pages the application never asked for.
std::optional<std::string> deep_link(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& schemes) {
  if (arguments.size() != 1) return std::nullopt;
  auto address = boost::urls::parse_uri(arguments.front());
  if (!address) return std::nullopt;
  for (const auto& scheme : schemes) {
    // Returns the address as it was received, not a normalised form.
    if (same_scheme(address->scheme(), scheme)) return std::string(address->buffer());
  }
  return std::nullopt;
}

int on_already_running_app_relaunch(cef_browser_process_handler_t* handler,
                                    cef_command_line_t* command_line,
                                    const cef_string_t* /*current_directory*/) {
  auto* self = reinterpret_cast<BrowserProcessHandler*>(handler);
  if (command_line) {
    if (!self->deep_link_schemes.empty()) {
      auto link = deep_link(plain_arguments(command_line), self->deep_link_schemes);
      // Without an open_url function the link is dropped.
      if (link && self->context->open_url) self->context->open_url(std::move(*link));
    }
    // The engine passes this argument with a reference that the callee owns, so it is released
    // whether or not a link was found.
    command_line->base.release(&command_line->base);
  }
  // Handled either way, so the engine opens no window of its own for the relaunch.
  return 1;
}

}  // namespace

// The lambda holds its own sender, which keeps the channel alive as long as this callback is set.
RuntimeContext::RuntimeContext(EventSender queue)
    : callback([queue = std::move(queue)](RunEvent event) { queue.send(std::move(event)); }) {}

void RuntimeContext::raise(RunEvent event) {
  callback(std::move(event));
}

cef_browser_process_handler_t* make_browser_process_handler(
    std::shared_ptr<RuntimeContext> context, std::vector<std::string> deep_link_schemes) {
  // The braces zero the struct, so callbacks not assigned below stay null, which the engine reads
  // as not implemented.
  auto* self = new BrowserProcessHandler{};
  self->cef.base.size = sizeof(cef_browser_process_handler_t);
  self->cef.base.add_ref = add_ref;
  self->cef.base.release = release;
  self->cef.base.has_one_ref = has_one_ref;
  self->cef.base.has_at_least_one_ref = has_at_least_one_ref;
  self->cef.on_context_initialized = on_context_initialized;
  self->cef.on_already_running_app_relaunch = on_already_running_app_relaunch;
  self->refs.store(1, std::memory_order_relaxed);
  self->context = std::move(context);
  self->deep_link_schemes = std::move(deep_link_schemes);
  // The caller owns this first reference and gives it up through release, not through delete.
  return &self->cef;
}

}  // namespace window_shell
