// The one window "main": finding it, showing and hiding it, and the hook that turns a close into
// a hide so that the program goes on in the tray.
#include <mutex>

#include "app.hpp"

namespace dira::app {

namespace {

std::mutex remembered_mutex;
std::optional<shell::App> remembered;

}  // namespace

std::optional<shell::App> remembered_app() {
  std::lock_guard lock(remembered_mutex);
  return remembered;
}

std::shared_ptr<core::Agent> agent_of(const shell::App& app) {
  auto dira = app.state<DiraApp>();
  return dira ? dira->agent : nullptr;
}

void remember_app(const shell::App& app) {
  std::lock_guard lock(remembered_mutex);
  remembered = app;
}

std::shared_ptr<shell::Window> main_window(const shell::App& app) {
  auto window = app.window("main");
  if (!window || window->webview_label() != "main") return nullptr;
  return window;
}

void show_main_window(const shell::App& app) {
  auto window = main_window(app);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void hide_main_window(const shell::App& app) {
  if (auto window = main_window(app)) (void)window->hide();
}

void handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  if (event.prevent_close) event.prevent_close();
  if (auto app = remembered_app()) {
    hide_main_window(*app);
  } else if (window.label() == "main") {
    // A close before set-up finished: the window asking is the only one there is.
    (void)window.hide();
  }
}

}  // namespace dira::app
