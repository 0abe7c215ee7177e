/*
 * Finds a browser's windows on the X11 display and writes a minimum size into their window-manager
 * hints, with libX11 loaded at run time. The function table is resolved on first use, and both
 * public functions check that it is usable before calling through it. Each then opens a display
 * connection that lasts for that call alone, so window ids are the only thing carried from the
 * search to the sizing. A window may disappear in between, which is why X errors are silenced
 * while a connection is open.
 */
#include "platform/engine/x11_hints.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace engine {
namespace {

// The few libX11 entry points used, resolved once.
struct X11 {
  // The pointers below may be called only when this is true. Resolving stops at the first missing
  // symbol and leaves the later ones null.
  bool loaded = false;
  decltype(&XOpenDisplay) open_display;
  decltype(&XCloseDisplay) close_display;
  decltype(&XInternAtom) intern_atom;
  decltype(&XQueryTree) query_tree;
  decltype(&XGetClassHint) get_class_hint;
  decltype(&XGetWindowProperty) get_window_property;
  decltype(&XGetGeometry) get_geometry;
  decltype(&XGetWMNormalHints) get_normal_hints;
  decltype(&XSetWMNormalHints) set_normal_hints;
  decltype(&XFree) free;
  decltype(&XSync) sync;
  decltype(&XSetErrorHandler) set_error_handler;
};

// F is deduced from the table's member, so the untyped dlsym result gets the exact signature
// declared in the Xlib headers.
template <typename F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

const X11& x11() {
  // A function-local static is initialised once, even with several threads calling. A failed load
  // is remembered as well and not tried again. The library is not closed after a successful load,
  // so the pointers stay valid.
  static const X11 api = [] {
    X11 result{};
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) return result;
    result.loaded = resolve(library, "XOpenDisplay", result.open_display) &&
                    resolve(library, "XCloseDisplay", result.close_display) &&
                    resolve(library, "XInternAtom", result.intern_atom) &&
                    resolve(library, "XQueryTree", result.query_tree) &&
                    resolve(library, "XGetClassHint", result.get_class_hint) &&
                    resolve(library, "XGetWindowProperty", result.get_window_property) &&
                    resolve(library, "XGetGeometry", result.get_geometry) &&
                    resolve(library, "XGetWMNormalHints", result.get_normal_hints) &&
                    resolve(library, "XSetWMNormalHints", result.set_normal_hints) &&
                    resolve(library, "XFree", result.free) &&
                    resolve(library, "XSync", result.sync) &&
                    resolve(library, "XSetErrorHandler", result.set_error_handler);
    return result;
  }();
  return api;
}

// A window can vanish between two requests; Xlib's default handler would end the process
// for the BadWindow that follows.
int ignore_error(Display*, XErrorEvent*) {
  // Xlib ignores the returned value; a failed query shows up in the status of the call that made
  // it.
  return 0;
}

// A display connection for one piece of work, with X errors ignored meanwhile.
class Connection {
 public:
  Connection() : display_(x11().loaded ? x11().open_display(nullptr) : nullptr) {
    // The error handler belongs to the whole process and not to one display, so the former one is
    // kept for the destructor to put back.
    if (display_) previous_ = x11().set_error_handler(ignore_error);
  }
  ~Connection() {
    if (!display_) return;
    // X errors arrive after the request that caused them. Syncing collects the outstanding ones
    // while ignore_error is still installed; restoring first could hand a late BadWindow to the
    // former handler.
    x11().sync(display_, False);
    x11().set_error_handler(previous_);
    x11().close_display(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

// Xlib allocates both strings of the hint, so each is freed whether or not the class matches. A
// window without the property counts as no match.
bool has_class(Display* display, Window window, const char* name) {
  XClassHint hint{};
  if (!x11().get_class_hint(display, window, &hint)) return false;
  const bool match = hint.res_class && std::strcmp(hint.res_class, name) == 0;
  if (hint.res_name) x11().free(hint.res_name);
  if (hint.res_class) x11().free(hint.res_class);
  return match;
}

// The window's _NET_WM_PID, or 0 when it names none.
pid_t window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (x11().get_window_property(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                                &count, &after, &data) == Success &&
      data) {
    // Xlib delivers format-32 properties as an array of long, even where long has 64 bits, so the
    // value must be read through a long pointer. A property of another type comes back with count
    // 0 and leaves the pid at 0.
    if (format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    x11().free(data);
  }
  return pid;
}

// The size is in pixels and excludes the window's border. False means that the query failed, for
// example because the window no longer exists.
bool size_of(Display* display, Window window, unsigned& width, unsigned& height) {
  Window root;
  int x, y;
  unsigned border, depth;
  return x11().get_geometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
}

// Client windows lie at the top under no window manager, one or two levels down under a
// reparenting one.
void collect(Display* display, Window parent, int depth, pid_t pid, Atom pid_atom,
             std::vector<unsigned long>& found) {
  Window root, up;
  Window* children = nullptr;
  unsigned count = 0;
  if (!x11().query_tree(display, parent, &root, &up, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    const Window child = children[i];
    if (has_class(display, child, "Chromium")) {
      const pid_t owner = window_pid(display, child, pid_atom);
      unsigned width = 0, height = 0;
      // A window of this class measuring exactly 10 by 10 is left out. One that names no pid is
      // accepted, since it cannot be told apart, while one that names another process is dropped.
      const bool leader = size_of(display, child, width, height) && width == 10 && height == 10;
      if (!leader && (owner == 0 || owner == pid)) found.push_back(child);
    } else if (depth < 2) {
      collect(display, child, depth + 1, pid, pid_atom, found);
    }
  }
  if (children) x11().free(children);
}

}  // namespace

bool x11_available() {
  const char* display = std::getenv("DISPLAY");
  return display && *display && x11().loaded;
}

std::vector<unsigned long> chromium_windows(pid_t browser_pid) {
  std::vector<unsigned long> found;
  if (!x11_available()) return found;
  Connection connection;
  Display* display = connection.get();
  if (!display) return found;
  const Atom pid_atom = x11().intern_atom(display, "_NET_WM_PID", False);
  collect(display, DefaultRootWindow(display), 0, browser_pid, pid_atom, found);
  return found;
}

std::expected<void, std::string> set_min_inner_size(unsigned long window, double min_width,
                                                    double min_height, const PageMetrics& page) {
  if (!x11_available()) return std::unexpected("no X11 display");
  Connection connection;
  Display* display = connection.get();
  if (!display) return std::unexpected("cannot open the X11 display");
  unsigned width = 0, height = 0;
  if (!size_of(display, window, width, height)) return std::unexpected("the window is gone");
  // A scale of zero or less would make the sums below meaningless, so it counts as 1.
  const double scale = page.scale > 0 ? page.scale : 1;
  // The page is measured in its own units and the window in pixels, hence the scale. A window 1000
  // wide with a page of 480 at scale 2 has 40 pixels around the page, so a minimum of 300 becomes
  // 300 * 2 + 40 = 640. The lower limit of 0 keeps a page measured larger than its window from
  // reducing the minimum.
  const double around_x = std::max(0.0, width - page.inner_width * scale);
  const double around_y = std::max(0.0, height - page.inner_height * scale);

  // Setting the hints replaces the whole record: keep what Chromium put there.
  XSizeHints hints{};
  long supplied = 0;
  if (!x11().get_normal_hints(display, window, &hints, &supplied)) hints = XSizeHints{};
  // The flag is added to those already set, because the window manager heeds only the fields whose
  // flags are present.
  hints.flags |= PMinSize;
  hints.min_width = static_cast<int>(std::lround(min_width * scale + around_x));
  hints.min_height = static_cast<int>(std::lround(min_height * scale + around_y));
  x11().set_normal_hints(display, window, &hints);
  // Pushes the request to the server and waits until it is processed. Errors are ignored here, so
  // success means that the hints were sent, even if the window vanished after its size was read.
  x11().sync(display, False);
  return {};
}

}  // namespace engine
