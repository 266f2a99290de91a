// Internal to the tray backends: the handlers that a tray shares with its signal connections, and
// the menu-mirror parts that both backends build on.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "shell/shell.hpp"
#include "shell/tray_backends.hpp"

namespace dira::shell::detail {

inline constexpr std::string_view kTrayTarget = "dira_shell::tray";

// Shared by the tray and every signal connection it made, so that a late signal never reaches a
// tray that is gone. Both calls run on the main thread, and a handler that throws is logged
// rather than let out into GLib's C code.
struct TrayHandlers {
  App app;
  std::string id;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;

  void menu(const std::string& item_id) {
    if (on_menu) guarded("menu", [&](App& a) { on_menu(a, item_id); });
  }
  void icon(const TrayIconEvent& event) {
    if (on_icon) guarded("icon", [&](App& a) { on_icon(a, event); });
  }

 private:
  template <class F>
  void guarded(std::string_view what, F&& f) {
    // A copy of the handle: the handler may drop the tray, and these handlers with it.
    App copy = app;
    try {
      f(copy);
    } catch (const std::exception& e) {
      log::error(kTrayTarget, "tray {} handler failed: {}", what, e.what());
    } catch (...) {
      log::error(kTrayTarget, "tray {} handler failed", what);
    }
  }
};

// The parts of a tray that tests look at, by backend.
class NativeTray : public Tray {
 public:
  virtual TrayParts parts() = 0;
};

// The two ways onto the desktop.
std::expected<std::shared_ptr<NativeTray>, std::string> make_status_notifier_item(
    const TrayConfig& config, std::shared_ptr<TrayHandlers> handlers);
std::expected<std::shared_ptr<NativeTray>, std::string> make_status_icon(
    const TrayConfig& config, std::shared_ptr<TrayHandlers> handlers);

}  // namespace dira::shell::detail
