/*
 * Creates windows through the engine and turns the engine's window callbacks into run events. The
 * builder collects settings, and build hands them over in a C parameter struct together with a
 * WindowLink as the user pointer. The callbacks get that link back and use it to find the label
 * and the shared state. The state takes ownership of the link once the window exists.
 */
#include "platform/window_shell/app_state.hpp"

namespace window_shell {
namespace {

// load_status is set for a finished page load and empty for a destroyed window, so handlers can
// tell the two apart.
void raise_window_event(WindowLink* link, std::optional<int> load_status, bool destroyed) {
  RunEvent event;
  event.kind = EventKind::WindowEvent;
  event.label = link->label;
  event.load_status = load_status;
  event.destroyed = destroyed;
  link->state->runtime->context->raise(std::move(event));
}

void on_load_end(void* user, int http_status) {
  raise_window_event(static_cast<WindowLink*>(user), http_status, false);
}

void on_destroyed(void* user) {
  // Only the id entry is erased; the link has to stay alive, because its label is read for the
  // event.
  auto* link = static_cast<WindowLink*>(user);
  // Forgotten before the event goes out, so whoever handles it already sees the window gone.
  link->state->windows.erase(link->id);
  raise_window_event(link, std::nullopt, true);
}

}  // namespace

WindowBuilder::WindowBuilder(const AppHandle& app, std::string label, boost::urls::url external_url)
    : app_(app), label_(std::move(label)), url_(std::move(external_url)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}

WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  // Scripts add up in call order, whereas a second title or size replaces the first.
  scripts_.push_back(std::move(script));
  return *this;
}

WindowBuilder& WindowBuilder::inner_size(LogicalSize size) {
  inner_ = size;
  return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(LogicalSize size) {
  min_inner_ = size;
  return *this;
}

std::expected<Window, Error> WindowBuilder::build() {
  AppState& state = *app_.state();
  if (!state.runtime) return std::unexpected(Error{"the application has no engine"});

  // Allocated on its own so that its address, which the engine keeps as user, stays the same when
  // ownership moves into the state.
  auto link = std::make_unique<WindowLink>();
  link->state = &state;
  link->label = label_;

  std::vector<const char*> scripts;
  scripts.reserve(scripts_.size());
  // These pointers borrow from scripts_, which must not change while they are in use.
  for (const auto& script : scripts_) scripts.push_back(script.c_str());

  mv_window_params_t params{};
  params.label = label_.c_str();
  params.url = url_.c_str();
  params.title = title_.c_str();
  // Logical pixels as given: the engine knows the display's scale.
  params.inner_width = inner_.width;
  params.inner_height = inner_.height;
  params.min_inner_width = min_inner_ ? min_inner_->width : 0;
  params.min_inner_height = min_inner_ ? min_inner_->height : 0;
  params.init_scripts = scripts.empty() ? nullptr : scripts.data();
  params.init_script_count = scripts.size();
  // A window that names no icon of its own gets the context's default one.
  const Icon& icon = state.context.default_window_icon;
  // An icon with too few bytes is left out: 32 by 32 pixels need 4096. Starting with size_t{4}
  // keeps the product out of 32-bit arithmetic.
  if (!icon.rgba.empty() && icon.rgba.size() >= size_t{4} * icon.width * icon.height) {
    params.icon_rgba = icon.rgba.data();
    params.icon_width = icon.width;
    params.icon_height = icon.height;
  }
  params.on_load_end = on_load_end;
  params.on_destroyed = on_destroyed;
  params.user = link.get();

  char error[1024] = {};
  const int id = mv_window_create(&params, error, sizeof error);
  // On failure the link is freed on return and nothing has been registered.
  if (id <= 0) {
    std::string text(error);
    // The buffer starts zeroed, so it reads as empty if the engine wrote no reason.
    if (text.empty()) text = "the window could not be created";
    return std::unexpected(Error{std::move(text)});
  }
  link->id = id;
  state.windows[id] = label_;
  state.window_links.push_back(std::move(link));
  return Window(label_);
}

}  // namespace window_shell
