#include "emitter.hpp"

#include "notifications.hpp"
#include "platform/log/log.hpp"
#include "snapshot_json.hpp"
#include "tray.hpp"

namespace dira::app {

namespace {

void post_tray_refresh(const shell::App& app, core::StateSnapshot snapshot) {
  (void)shell::post_to_main([app, snapshot = std::move(snapshot)] { refresh_tray(app, snapshot); });
}

}  // namespace

Task<> state_emitter(shell::App app, platform::WatchReceiver<core::StateSnapshot> receiver) {
  for (;;) {
    bool changed = co_await receiver.changed();
    if (!changed) co_return;
    // The newest value, marked seen with the same read: a value published while this one was
    // carried wakes the next round, and an older one is never carried after it.
    auto snapshot = receiver.borrow_and_update();
    if (snapshot.dira == core::DiraState::Linked) {
      if (auto agent = agent_of(app)) default_start_at_login(app, *agent);
    }
    // A payload the shell cannot send skips this value's event; the tray still follows. The
    // warning names the event and the fault, never the payload.
    try {
      if (auto sent = app.emit(std::string(kStateEvent), state_snapshot_json(snapshot)); !sent) {
        log::warn(kAppTarget, "state event: {}", sent.error());
      }
    } catch (const std::exception& e) {
      log::warn(kAppTarget, "state event: cannot write the event {}: {}", kStateEvent, e.what());
    } catch (...) {
      log::warn(kAppTarget, "state event: cannot write the event {}", kStateEvent);
    }
    post_tray_refresh(app, std::move(snapshot));
  }
}

void schedule_tray_refresh(const shell::App& app) {
  auto agent = agent_of(app);
  if (!agent) return;
  post_tray_refresh(app, core::current_state(*agent));
}

}  // namespace dira::app
