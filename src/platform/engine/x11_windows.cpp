/*
 * Finds a browser's top-level X11 windows by process id, keeps a given title and icon on them and
 * sets a minimum size on request. An entry in watched_ starts in expect without a window;
 * claim_new ties it to an unclaimed one and apply writes its look. From then on process drains the
 * event queue, claiming again when windows appear and applying again when a claimed window's
 * property changes. The libX11 calls go through the table of x11(), which connect checks before it
 * hands out an object.
 */
#include "platform/engine/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/engine/engine_report.hpp"

namespace engine {
namespace {

// The few libX11 entry points used, resolved once.
struct X11 {
  // True only when every pointer below was resolved; while it is false, some of them may be null
  // and must not be called.
  bool loaded = false;
  decltype(&XOpenDisplay) open_display;
  decltype(&XCloseDisplay) close_display;
  decltype(&XConnectionNumber) connection_number;
  decltype(&XInternAtom) intern_atom;
  decltype(&XQueryTree) query_tree;
  decltype(&XGetWindowAttributes) get_window_attributes;
  decltype(&XGetWindowProperty) get_window_property;
  decltype(&XChangeProperty) change_property;
  decltype(&XSelectInput) select_input;
  decltype(&XPending) pending;
  decltype(&XNextEvent) next_event;
  decltype(&XGetGeometry) get_geometry;
  decltype(&XGetWMNormalHints) get_normal_hints;
  decltype(&XSetWMNormalHints) set_normal_hints;
  decltype(&XFree) free;
  decltype(&XFlush) flush;
  decltype(&XSetErrorHandler) set_error_handler;
};

// The cast takes its type from the field passed as out, so name and field must belong together:
// dlsym checks no signature.
template <typename F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

const X11& x11() {
  static const X11 api = [] {
    X11 result{};
    // The handle is never closed, because the resolved pointers hold only while the library stays
    // loaded.
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) return result;
    result.loaded = resolve(library, "XOpenDisplay", result.open_display) &&
                    resolve(library, "XCloseDisplay", result.close_display) &&
                    resolve(library, "XConnectionNumber", result.connection_number) &&
                    resolve(library, "XInternAtom", result.intern_atom) &&
                    resolve(library, "XQueryTree", result.query_tree) &&
                    resolve(library, "XGetWindowAttributes", result.get_window_attributes) &&
                    resolve(library, "XGetWindowProperty", result.get_window_property) &&
                    resolve(library, "XChangeProperty", result.change_property) &&
                    resolve(library, "XSelectInput", result.select_input) &&
                    resolve(library, "XPending", result.pending) &&
                    resolve(library, "XNextEvent", result.next_event) &&
                    resolve(library, "XGetGeometry", result.get_geometry) &&
                    resolve(library, "XGetWMNormalHints", result.get_normal_hints) &&
                    resolve(library, "XSetWMNormalHints", result.set_normal_hints) &&
                    resolve(library, "XFree", result.free) &&
                    resolve(library, "XFlush", result.flush) &&
                    resolve(library, "XSetErrorHandler", result.set_error_handler);
    return result;
  }();
  return api;
}

// A window can vanish between two requests; Xlib's default handler would end the process
// for the BadWindow that follows.
int ignore_error(Display*, XErrorEvent*) {
  // Xlib ignores this result. A failed request that waits for a reply still returns a failure
  // status, which the callers test.
  return 0;
}

// The header holds the connection as void*, which keeps Xlib's types and macros out of the files
// that include it.
Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

Atom atom(Display* display, const char* name) {
  return x11().intern_atom(display, name, False);
}

// A property's items (of 8 or 32 bits), or nothing when it is missing or of another type.
std::vector<unsigned long> property_of(Display* display, Window window, Atom name, Atom type,
                                       long max_items) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  // The limit counts 32-bit units whatever the format: 4096 lets up to 16384 bytes of text
  // through.
  if (x11().get_window_property(display, window, name, 0, max_items, False, type, &actual, &format,
                                &count, &after, &data) == Success &&
      data) {
    if (actual == type && format == 32) {
      // Xlib hands 32-bit items back as longs, sign-extended: only the low 32 bits count.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) items.push_back(longs[i] & 0xFFFFFFFFul);
    } else if (actual == type && format == 8) {
      items.assign(data, data + count);
    }
    x11().free(data);
  }
  return items;
}

// The window's _NET_WM_PID, or 0 when it names none.
pid_t window_pid(Display* display, Window window) {
  const auto pid = property_of(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 1);
  return pid.size() == 1 ? static_cast<pid_t>(pid[0]) : 0;
}

bool size_of(Display* display, Window window, unsigned& width, unsigned& height) {
  Window root;
  int x, y;
  unsigned border, depth;
  return x11().get_geometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
}

// A window of the browser's own that could be an app window: not a popup or tooltip (those
// bypass the window manager) and not the 10x10 group leader.
bool app_window_candidate(Display* display, Window window) {
  XWindowAttributes attributes{};
  // A window that vanished since the tree was read fails here and is no candidate.
  if (!x11().get_window_attributes(display, window, &attributes)) return false;
  return !attributes.override_redirect && !(attributes.width == 10 && attributes.height == 10);
}

// Client windows lie at the top under no window manager, one or two levels down under a
// reparenting one. Only windows that name `pid` as their owner count.
void collect(Display* display, Window parent, int depth, pid_t pid,
             std::vector<unsigned long>& found) {
  Window root, up;
  Window* children = nullptr;
  unsigned count = 0;
  if (!x11().query_tree(display, parent, &root, &up, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    const Window child = children[i];
    const pid_t owner = window_pid(display, child);
    // A window that names another process is skipped with everything under it, while one without a
    // pid may be a window manager's frame and is searched. The root's children have depth 0, so
    // the deepest windows looked at have depth 2.
    if (owner == pid) {
      if (app_window_candidate(display, child)) found.push_back(child);
    } else if (owner == 0 && depth < 2) {
      collect(display, child, depth + 1, pid, found);
    }
  }
  if (children) x11().free(children);
}

// Writes only on a difference, because a write raises PropertyNotify on a claimed window and so
// leads back here through process and apply. Bytes are compared as unsigned: 0xC3 is 195 in the
// property but could be -61 as a char.
void set_text(Display* display, Window window, Atom name, Atom type, const std::string& text) {
  const auto now = property_of(display, window, name, type, 4096);
  if (now.size() == text.size() &&
      std::equal(now.begin(), now.end(), text.begin(),
                 [](unsigned long a, char b) { return a == static_cast<unsigned char>(b); })) {
    return;
  }
  x11().change_property(display, window, name, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
}

}  // namespace

// Gives width, height and then one 0xAARRGGBB value per pixel. A null pointer, a zero side or a
// side above 1024 gives an empty list, which apply takes as no icon to set.
std::vector<unsigned long> x11_icon(const unsigned char* rgba, unsigned width, unsigned height) {
  if (!rgba || width == 0 || height == 0 || width > 1024 || height > 1024) return {};
  std::vector<unsigned long> icon{width, height};
  icon.reserve(2 + static_cast<size_t>(width) * height);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    const unsigned char* pixel = rgba + 4 * i;
    const unsigned alpha = pixel[3];
    // X wants straight alpha; the icon is stored premultiplied.
    auto straight = [alpha](unsigned value) -> unsigned long {
      if (alpha == 0) return 0;
      // Undoes the premultiplication with rounding: value 64 at alpha 128 gives (16320 + 64) / 128
      // = 128. The cap keeps a value larger than its alpha from spilling into the next channel.
      return std::min(255u, (value * 255 + alpha / 2) / alpha);
    };
    icon.push_back(static_cast<unsigned long>(alpha) << 24 | straight(pixel[0]) << 16 |
                   straight(pixel[1]) << 8 | straight(pixel[2]));
  }
  return icon;
}

std::unique_ptr<X11Windows> X11Windows::connect() {
  const char* name = std::getenv("DISPLAY");
  // The loaded test must come before the first call through the table. An empty DISPLAY counts as
  // none.
  if (!name || !*name || !x11().loaded) return nullptr;
  Display* display = x11().open_display(nullptr);
  if (!display) return nullptr;
  // The handler is process-wide; nothing else in the shell talks to X.
  x11().set_error_handler(ignore_error);
  // New top-level windows show as events on the root window.
  x11().select_input(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Sends the buffered selection now, so that a caller who goes on to wait on fd() can be woken by
  // new windows.
  x11().flush(display);
  return std::unique_ptr<X11Windows>(new X11Windows(display));
}

X11Windows::X11Windows(void* display) : display_(display) {}

X11Windows::~X11Windows() {
  x11().close_display(as_display(display_));
}

int X11Windows::fd() const {
  return x11().connection_number(as_display(display_));
}

// Walks the tree anew on each call and keeps no list between calls. The order is that of
// XQueryTree, bottom of the stack first.
std::vector<unsigned long> X11Windows::windows_of(pid_t browser_pid) {
  Display* display = as_display(display_);
  std::vector<unsigned long> found;
  collect(display, DefaultRootWindow(display), 0, browser_pid, found);
  return found;
}

// An id already in use gets a new entry with no window. The entry must be stored before claim_new
// runs, since a matching window may exist already and would then raise no further event.
void X11Windows::expect(int id, pid_t browser_pid, WindowLook look) {
  watched_[id] = Watched{browser_pid, std::move(look), 0};
  claim_new();
  // Events that came in with the answers wait in Xlib's queue, where a poll cannot see them.
  process();
}

// Returns at once when nothing is pending. New windows are only noted while the queue drains, so a
// burst of create, map and reparent events costs one walk of the tree instead of three.
void X11Windows::process() {
  Display* display = as_display(display_);
  bool look_again = false;
  while (x11().pending(display) > 0) {
    XEvent event{};
    x11().next_event(display, &event);
    if (event.type == CreateNotify || event.type == MapNotify || event.type == ReparentNotify) {
      look_again = true;
    } else if (event.type == PropertyNotify) {
      for (auto& [id, watched] : watched_) {
        if (watched.window == event.xproperty.window) apply(watched);
      }
    }
  }
  if (look_again) claim_new();
  x11().flush(display);
}

// Entries are served in id order, and a window held by one entry is passed over for the others.
// With ids 1 and 2 waiting on the same pid and windows A and B found, 1 takes A and 2 takes B.
void X11Windows::claim_new() {
  Display* display = as_display(display_);
  for (auto& [id, watched] : watched_) {
    if (watched.window) continue;
    for (unsigned long candidate : windows_of(watched.pid)) {
      const bool taken = std::any_of(watched_.begin(), watched_.end(), [&](const auto& other) {
        return other.second.window == candidate;
      });
      if (taken) continue;
      watched.window = candidate;
      // Chromium renames the window after each page title and sets its own icon: the
      // changes are watched so the shell's come back.
      x11().select_input(display, candidate, PropertyChangeMask);
      apply(watched);
      break;
    }
  }
}

// Needs a claimed window. It may run again after any property change, so it compares before it
// writes; an empty title or icon leaves the browser's own in place.
void X11Windows::apply(Watched& watched) {
  Display* display = as_display(display_);
  const Window window = watched.window;
  const WindowLook& look = watched.look;
  if (!look.title.empty()) {
    const Atom utf8 = atom(display, "UTF8_STRING");
    set_text(display, window, atom(display, "_NET_WM_NAME"), utf8, look.title);
    set_text(display, window, XA_WM_NAME, utf8, look.title);
  }
  if (!look.icon.empty()) {
    const Atom icon = atom(display, "_NET_WM_ICON");
    if (property_of(display, window, icon, XA_CARDINAL, 1 << 20) != look.icon) {
      // Format 32 means an array of longs to Xlib even where a long has 64 bits, so the vector's
      // storage can be passed as it is.
      x11().change_property(display, window, icon, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(look.icon.data()),
                            static_cast<int>(look.icon.size()));
    }
  }
}

bool X11Windows::set_min_size(int id, const PageMetrics& page) {
  const auto entry = watched_.find(id);
  if (entry == watched_.end() || !entry->second.window) return false;
  Display* display = as_display(display_);
  const Window window = entry->second.window;
  unsigned width = 0, height = 0;
  // False is kept for a window not yet found; when the size cannot be read, the hints stay
  // untouched and the result is still true.
  if (!size_of(display, window, width, height)) return true;
  const double scale = page.scale > 0 ? page.scale : 1;
  // A window 1200 wide with an inner width of 584 at scale 2 has 1200 - 1168 = 32 around the page,
  // so a minimum of 400 becomes 400 * 2 + 32 = 832. The floor of 0 covers a page measured larger
  // than the window is now.
  const double around_x = std::max(0.0, width - page.inner_width * scale);
  const double around_y = std::max(0.0, height - page.inner_height * scale);

  // Setting the hints replaces the whole record: keep what Chromium put there.
  XSizeHints hints{};
  long supplied = 0;
  if (!x11().get_normal_hints(display, window, &hints, &supplied)) hints = XSizeHints{};
  hints.flags |= PMinSize;
  hints.min_width = static_cast<int>(std::lround(entry->second.look.min_width * scale + around_x));
  hints.min_height =
      static_cast<int>(std::lround(entry->second.look.min_height * scale + around_y));
  x11().set_normal_hints(display, window, &hints);
  // The requests above waited for replies and may have pulled events into Xlib's queue; this
  // handles them and flushes the new hints.
  process();
  return true;
}

// Drops the entry but leaves the X window as it is. An unknown id gives false, the same as a
// window that had been found.
bool X11Windows::forget(int id) {
  const auto entry = watched_.find(id);
  if (entry == watched_.end()) return false;
  const bool never_found = entry->second.window == 0;
  watched_.erase(entry);
  return never_found;
}

}  // namespace engine
