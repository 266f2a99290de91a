// The one window "main": finding it, showing and hiding it, and the hook that turns a close into
// a hide so that the program goes on in the tray.
#include "app/src/app.hpp"

namespace dira::app {

std::shared_ptr<core::Agent> agent_of(const shell::App& app) {
  auto dira = app.state<DiraApp>();
  return dira ? dira->agent : nullptr;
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

void handle_window_event(shell::App& app, shell::Window& /*window*/,
                         const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  if (event.prevent_close) event.prevent_close();
  // Whichever window asked, the one put away is "main": it is the program's only window.
  hide_main_window(app);
}

}  // namespace dira::app
