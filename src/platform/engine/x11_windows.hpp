// The X11 side of the app windows: each is found among its own browser's windows, given the
// shell's title, icon and minimum size, and keeps title and icon when Chromium sets its own.
// libX11 is loaded at run time, so the engine needs no X11 where the display is not X11.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine {

// What the shell wants an app window to show.
struct WindowLook {
  std::string title;
  // _NET_WM_ICON's cardinals (width, height, then ARGB pixels); empty for Chromium's own.
  std::vector<unsigned long> icon;
  double min_width = 0, min_height = 0;  // logical pixels; 0 for none
};

// The page's inner size (CSS pixels) and device scale, measured at one moment.
struct PageMetrics {
  double inner_width = 0, inner_height = 0, scale = 1;
};

// _NET_WM_ICON's cardinals from premultiplied RGBA rows; empty when the sizes do not fit.
std::vector<unsigned long> x11_icon(const unsigned char* rgba, unsigned width, unsigned height);

class X11Windows {
 public:
  // A connection to the display in DISPLAY; null when there is none or no libX11.
  static std::unique_ptr<X11Windows> connect();
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // The descriptor to wait on for X events.
  int fd() const;

  // Looks out for window `id`: the first top-level window of `browser_pid` that no other
  // window has claimed. Only a window that names the browser as its owner (_NET_WM_PID)
  // is touched; the engine's windows are opened one at a time.
  void expect(int id, pid_t browser_pid, WindowLook look);
  // Handles the X events that are ready: new windows claimed, title and icon kept.
  void process();
  // Adds the minimum size to the hints Chromium put on window `id`: the minimum times the
  // scale plus what Chromium draws around the page. False while the window is not found.
  bool set_min_size(int id, const PageMetrics& page);
  // Stops looking after window `id`; true when it was never found.
  bool forget(int id);

 private:
  struct Watched {
    pid_t pid = 0;
    WindowLook look;
    unsigned long window = 0;  // 0 until found
  };
  explicit X11Windows(void* display);
  std::vector<unsigned long> windows_of(pid_t browser_pid);
  void claim_new();
  void apply(Watched& watched);

  void* display_;
  std::map<int, Watched> watched_;
};

}  // namespace engine
