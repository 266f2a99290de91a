// The running tray: refreshing it from a snapshot, and what its items and its icon do.
#include <system_error>
#include <thread>

#include "app/src/pages.hpp"
#include "app/src/tray.hpp"
#include "app/src/updates.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/pairing.hpp"
#include "platform/log/log.hpp"

namespace dira::app {

namespace {

// A missing service and a failed query both read as off, so the menu can still be built.
bool start_at_login_on(const shell::App& app) {
  auto autostart = app.autostart();
  if (!autostart) return false;
  auto on = autostart->is_enabled();
  return on.value_or(false);
}

void toggle_start_at_login(const shell::App& app) {
  auto agent = agent_of(app);
  // The new choice is the opposite of what the system reports now, not of the stored setting, so a
  // change made outside the program is respected.
  const bool choice = !start_at_login_on(app);
  auto changed = set_launch_at_login(app, choice);
  if (!changed) log::warn(kAppTarget, "start at login: {}", changed.error());
  if (!agent) return;
  core::set_start_at_login(*agent, choice);
  // The menu is rebuilt from the system's state, read afresh, so after a refused change its entry
  // shows what is really in force.
  refresh_tray(app, core::current_state(*agent));
}

void install_update_from_tray(const shell::App& app) {
  auto pending = app.state<PendingUpdate>();
  if (!pending) return;
  std::optional<DownloadedUpdate> taken;
  {
    std::lock_guard lock(pending->mutex);
    // The update is taken out under the lock, so a second click finds nothing and cannot start the
    // same installation twice.
    taken = std::exchange(pending->content, std::nullopt);
  }
  if (!taken) return;
  // Shared between this function and the thread's lambda: if the thread cannot be created, the
  // lambda is destroyed, but the update is still here to be put back.
  auto update = std::make_shared<DownloadedUpdate>(std::move(*taken));
  try {
    // The installation gets its own detached thread so that the main thread, which serves the
    // tray, does not wait for it.
    std::thread([app, update] { install_pending_update(app, std::move(*update)); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the update cannot be installed now; it waits again for the next click.
    log::warn(kAppTarget, "update install: {}", e.what());
    {
      std::lock_guard lock(pending->mutex);
      pending->content = std::move(*update);
    }
  }
}

}  // namespace

// The version is copied while the lock is held, since a click on the install item may empty the
// content right after. Nothing is returned when no update waits.
std::optional<std::string> pending_update_version(const shell::App& app) {
  auto pending = app.state<PendingUpdate>();
  if (!pending) return std::nullopt;
  std::lock_guard lock(pending->mutex);
  if (!pending->content) return std::nullopt;
  return pending->content->update.version;
}

std::expected<shell::Menu, std::string> build_tray_menu(const shell::App& app,
                                                        const core::StateSnapshot& snapshot) {
  return tray_menu(snapshot, pending_update_version(app), start_at_login_on(app));
}

// Must run on the main thread, and does nothing while there is no tray. If the menu cannot be
// built, the old one stays, but the title and tooltip still follow the snapshot.
void refresh_tray(const shell::App& app, const core::StateSnapshot& snapshot) {
  auto tray = app.tray("main");
  if (!tray) return;
  if (auto menu = build_tray_menu(app, snapshot)) {
    (void)tray->set_menu(std::move(*menu));
  } else {
    log::warn(kAppTarget, "tray menu: {}", menu.error());
  }
  (void)tray->set_title(tray_title(snapshot));
  (void)tray->set_tooltip(tray_tooltip(snapshot));
}

Task<> tray_scan_task(std::shared_ptr<core::Agent> agent) {
  core::rescan(agent);
  co_return;
}

Task<> tray_unlink_task(std::shared_ptr<core::Agent> agent) {
  co_await core::unlink_agent(std::move(agent));
}

void quit_app(const shell::App& app) {
  // The agent is stopped before the exit is requested, while the app and its runtime are still
  // there; without an agent the program just exits.
  if (auto agent = agent_of(app)) core::stop_agent(agent);
  app.exit(0);
}

// The ids are those given to the items when the menu is built, so a renamed item needs the same
// change here. An id not listed does nothing.
void handle_tray_menu(const shell::App& app, const std::string& item_id) {
  if (item_id == "dira" || item_id == "show") {
    show_main_window(app);
  } else if (item_id == "scan") {
    if (auto agent = agent_of(app)) app.runtime().spawn(tray_scan_task(agent), "tray scan");
  } else if (item_id == "unlink") {
    if (auto agent = agent_of(app)) app.runtime().spawn(tray_unlink_task(agent), "tray unlink");
    // The window comes up at once and does not wait for the unlinking, which goes on as a task.
    show_main_window(app);
  } else if (item_id == "open_printers" || item_id == "add_printer") {
    // A missing agent needs no test here because open_page returns on a null one.
    open_page(agent_of(app), "printers");
  } else if (item_id == "start_at_login") {
    toggle_start_at_login(app);
  } else if (item_id == "install_update") {
    install_update_from_tray(app);
  } else if (item_id == "quit") {
    quit_app(app);
  }
}

void handle_tray_icon(const shell::App& app, const shell::TrayIconEvent& event) {
  // Other kinds of event are ignored here; a left click is already set to open the menu when setup
  // creates the tray.
  if (event.kind == shell::TrayIconEvent::Kind::DoubleClick) show_main_window(app);
}

}  // namespace dira::app
