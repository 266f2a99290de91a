#include "bench/idle/paint.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace dira::bench::idle {

namespace {

using namespace std::chrono_literals;

// A window that goes away between the listing and the read is no fault of the benchmark's.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

// The window whose name is `title` among the top windows (there is no window manager, so they
// are the root's own children), when it is viewable.
std::optional<Window> viewable_window(Display* display, const std::string& title) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
      0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      XWindowAttributes attributes{};
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The page's primary colour, #0eac40, within what colour conversion and smoothing change.
bool primary_green(unsigned long pixel, const XImage& image) {
  auto channel = [&](unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1UL) == 0) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<int>((pixel >> shift) & mask);
  };
  const int r = channel(image.red_mask);
  const int g = channel(image.green_mask);
  const int b = channel(image.blue_mask);
  return g >= 140 && g - r >= 80 && g - b >= 60;
}

// A button of the page is some 380 by 46 pixels; the logo's green face is far smaller.
constexpr int kButtonPixels = 5000;

}  // namespace

PaintWatch::PaintWatch() : display_(XOpenDisplay(nullptr)) {
  XSetErrorHandler(ignore_errors);
}

PaintWatch::~PaintWatch() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool PaintWatch::drawn(const std::string& title) {
  if (display_ == nullptr) return false;
  const auto window = viewable_window(display_, title);
  if (!window) return false;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, *window, &attributes) == 0) return false;
  XImage* image = XGetImage(display_, *window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  int green = 0;
  for (int y = 0; y < image->height && green < kButtonPixels; ++y) {
    for (int x = 0; x < image->width; ++x) {
      if (primary_green(XGetPixel(image, x, y), *image)) ++green;
    }
  }
  XDestroyImage(image);
  return green >= kButtonPixels;
}

std::optional<std::chrono::steady_clock::time_point> PaintWatch::wait_drawn(
    const std::string& title, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The pixels read are those of the moment of the look.
    const auto looked = std::chrono::steady_clock::now();
    if (drawn(title)) return looked;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

}  // namespace dira::bench::idle
