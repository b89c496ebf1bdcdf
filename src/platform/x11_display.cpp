/*
 * Reads the screen geometry and looks for a top-level window by title through Xlib, opening a
 * fresh display connection for each call and closing it through DisplayPtr. Property data is freed
 * with XFree through XFreeer. Without KESTRUNE_HAVE_X11, both queries report nothing.
 */
#include "platform/x11_display.h"

#ifdef KESTRUNE_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <vector>
#endif

namespace kestrune::x11 {

#ifdef KESTRUNE_HAVE_X11

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeer {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

DisplayPtr OpenDisplay() {
  const char* name = std::getenv("DISPLAY");
  // An unset or empty DISPLAY returns no connection without trying; XOpenDisplay(nullptr) then
  // reads that same variable.
  if (name == nullptr || *name == '\0') return nullptr;
  return DisplayPtr(XOpenDisplay(nullptr));
}

// The values of a 32-bit-format window property (CARDINAL, WINDOW, ...).
std::vector<unsigned long> LongProperty(Display* d, Window w, const char* name, Atom type) {
  // With True as the last argument, an atom that does not exist returns None, so the property
  // counts as absent and the atom is not created.
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return {};
  Atom actual_type;
  int actual_format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1L << 20, False, type, &actual_type, &actual_format,
                         &count, &after, &data) != Success) {
    return {};
  }
  std::unique_ptr<unsigned char, XFreeer> owned(data);
  // Format-32 items arrive from Xlib as longs, which is why the data is read as unsigned long.
  if (actual_format != 32 || data == nullptr) return {};
  auto* values = reinterpret_cast<unsigned long*>(data);
  return std::vector<unsigned long>(values, values + count);
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to XFetchName's WM_NAME when that is missing or
// not 8-bit.
std::string WindowTitle(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", True);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
  if (net_name != None && utf8 != None) {
    Atom actual_type;
    int actual_format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &actual_type, &actual_format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      std::unique_ptr<unsigned char, XFreeer> owned(data);
      if (actual_format == 8) return std::string(reinterpret_cast<char*>(data), count);
    }
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    std::unique_ptr<char, XFreeer> owned(name);
    return name;
  }
  return "";
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<ScreenSize> QueryScreen() {
  DisplayPtr d = OpenDisplay();
  if (!d) return std::nullopt;
  int screen = DefaultScreen(d.get());
  // The work-area height starts as the full display height. _NET_WORKAREA replaces it with top
  // plus height: a work area at y 24 with height 1056 gives 1080.
  ScreenSize size{DisplayWidth(d.get(), screen), DisplayHeight(d.get(), screen)};
  std::vector<unsigned long> area =
      LongProperty(d.get(), RootWindow(d.get(), screen), "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() >= 4 && area[3] > 0) size.work_area_height = static_cast<int>(area[1] + area[3]);
  return size;
}

bool TopLevelWindowExists(const std::string& title) {
  DisplayPtr d = OpenDisplay();
  if (!d) return false;
  // A window may vanish between listing and asking; that is no error here.
  auto old_handler = XSetErrorHandler(IgnoreErrors);
  Window root = DefaultRootWindow(d.get());
  std::vector<Window> candidates;
  for (unsigned long w : LongProperty(d.get(), root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    candidates.push_back(static_cast<Window>(w));
  }
  if (candidates.empty()) {  // no window manager: the root's children are the top level
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d.get(), root, &root_ret, &parent_ret, &children, &count) && children) {
      candidates.assign(children, children + count);
      XFree(children);
    }
  }
  bool found = false;
  for (Window w : candidates) {
    if (WindowTitle(d.get(), w) == title) {
      found = true;
      break;
    }
  }
  // XSync makes errors from pending requests reach IgnoreErrors before the old handler is
  // restored.
  XSync(d.get(), False);
  XSetErrorHandler(old_handler);
  return found;
}

#else

std::optional<ScreenSize> QueryScreen() { return std::nullopt; }
bool TopLevelWindowExists(const std::string&) { return false; }

#endif

}  // namespace kestrune::x11
