#include "app/src/emitter.hpp"

#include "app/src/notifications.hpp"
#include "app/src/snapshot_json.hpp"
#include "app/src/tray.hpp"
#include "platform/async/latest_slot.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"

namespace dira::app {

namespace {

// The snapshots waiting for the two places that show them, registered with the shell so that the
// emitter and `schedule_tray_refresh` share them. At 500 printers a snapshot changes many times a
// second and a refresh or a page update of the whole list costs milliseconds: one turn per
// snapshot would queue closures, each with its own copy, faster than they run.
struct StateFeed {
  platform::LatestSlot<core::StateSnapshot> tray;
  platform::LatestSlot<core::StateSnapshot> page;
};

std::shared_ptr<StateFeed> feed_of(shell::App app) {
  if (auto feed = app.state<StateFeed>()) return feed;
  // The first one registered stays, so callers that race here still share one.
  app.manage(std::make_shared<StateFeed>());
  return app.state<StateFeed>();
}

// One turn of the tray on the main thread; the next turn is posted behind whatever else the main
// thread has to do, and finds nothing unless a newer snapshot came meanwhile.
void tray_turn(const shell::App& app, const std::shared_ptr<StateFeed>& feed) {
  auto snapshot = feed->tray.take();
  if (!snapshot) return;
  refresh_tray(app, *snapshot);
  (void)shell::post_to_main([app, feed] { tray_turn(app, feed); });
}

void offer_tray(const shell::App& app, core::StateSnapshot snapshot) {
  auto feed = feed_of(app);
  if (!feed->tray.put(std::move(snapshot))) return;
  // A failure to post means the loop has ended; nothing would show the tray any more.
  (void)shell::post_to_main([app, feed] { tray_turn(app, feed); });
}

// One turn of the page: the newest snapshot goes out as "dira://state", and the next turn starts
// once the page has handled it, so a page slower than the agent gets only the newest snapshot.
void page_turn(const shell::App& app, const std::shared_ptr<StateFeed>& feed) {
  auto snapshot = feed->page.take();
  if (!snapshot) return;
  auto next = [app, feed] { page_turn(app, feed); };
  // A payload the shell cannot send skips this snapshot's event; the tray still follows. The
  // warning names the event and the fault, never the payload.
  std::expected<void, std::string> sent;
  try {
    sent = app.emit(std::string(kStateEvent), state_snapshot_json(*snapshot), next);
  } catch (const std::exception& e) {
    sent = std::unexpected(std::string("cannot write the event: ") + e.what());
  } catch (...) {
    sent = std::unexpected(std::string("cannot write the event"));
  }
  // Nothing went out, so nothing will call back: the page's turns go on from here.
  if (!sent) {
    log::warn(kAppTarget, "state event {}: {}", kStateEvent, sent.error());
    next();
  }
}

void offer_page(const shell::App& app, core::StateSnapshot snapshot) {
  auto feed = feed_of(app);
  if (feed->page.put(std::move(snapshot))) page_turn(app, feed);
}

}  // namespace

Task<> state_emitter(shell::App app, platform::WatchReceiver<core::StateSnapshot> receiver,
                     Duration pace) {
  for (;;) {
    bool changed = co_await receiver.changed();
    if (!changed) co_return;
    // The newest value, marked seen with the same read: a value published while this one was
    // carried wakes the next round, and an older one is never carried after it.
    auto snapshot = receiver.borrow_and_update();
    if (snapshot.dira == core::DiraState::Linked) {
      if (auto agent = agent_of(app)) default_start_at_login(app, *agent);
    }
    offer_tray(app, snapshot);
    offer_page(app, std::move(snapshot));
    // What changes meanwhile waits in the channel, where a newer value replaces an older one.
    if (pace > Duration::zero()) co_await platform::sleep_for(pace);
  }
}

void schedule_tray_refresh(const shell::App& app) {
  auto agent = agent_of(app);
  if (!agent) return;
  offer_tray(app, core::current_state(*agent));
}

}  // namespace dira::app
