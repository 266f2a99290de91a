// When a window's page is drawn, as a person would see it: the benchmark reads the window's
// pixels from the X server until the page's primary button shows in them. The same sign serves
// for the program and for the bare window, whatever each does inside.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace dira::bench::idle {

class PaintWatch {
 public:
  // Connects to the display of $DISPLAY; false from `ok` when there is none.
  PaintWatch();
  ~PaintWatch();
  PaintWatch(const PaintWatch&) = delete;
  PaintWatch& operator=(const PaintWatch&) = delete;

  [[nodiscard]] bool ok() const { return display_ != nullptr; }

  // Whether a window titled `title` is shown now with its page drawn.
  bool drawn(const std::string& title);

  // Looks every few milliseconds until `drawn` holds, and gives the time it first did; nothing
  // after `limit`.
  std::optional<std::chrono::steady_clock::time_point> wait_drawn(const std::string& title,
                                                                  std::chrono::seconds limit);

 private:
  Display* display_ = nullptr;
};

}  // namespace dira::bench::idle
