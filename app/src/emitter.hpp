// Carries every new UI snapshot to the page (event "dira://state") and to the tray (a refresh on
// the main thread). Both take the newest snapshot when they are ready for one: snapshots that come
// faster than the page or the main thread can show them replace each other instead of queueing.
#pragma once

#include "app.hpp"
#include "platform/async/watch.hpp"

namespace dira::app {

inline constexpr std::string_view kStateEvent = "dira://state";

Task<> state_emitter(shell::App app, platform::WatchReceiver<core::StateSnapshot> receiver);

// Has the tray show the current snapshot soon (on the main thread); any thread.
void schedule_tray_refresh(const shell::App& app);

}  // namespace dira::app
