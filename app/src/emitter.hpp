// Carries every new UI snapshot to the page (event "dira://state") and to the tray (a refresh on
// the main thread). Both take the newest snapshot when they are ready for one: snapshots that come
// faster than the page or the main thread can show them replace each other instead of queueing.
#pragma once

#include "app/src/app.hpp"
#include "platform/async/watch.hpp"

namespace dira::app {

inline constexpr std::string_view kStateEvent = "dira://state";
// How often at most the page and the tray are handed a new snapshot. With many printers printing
// the snapshot changes a hundred times a second, and each showing of it costs the main thread and
// the page milliseconds; a person reads a menu or a page far slower than four times a second.
inline constexpr Duration kStatePace = std::chrono::milliseconds(250);

// A change after a quiet spell is handed over at once; the changes that follow within `pace` are
// handed over as their newest once it has passed.
Task<> state_emitter(shell::App app, platform::WatchReceiver<core::StateSnapshot> receiver,
                     Duration pace = kStatePace);

// Has the tray show the current snapshot soon (on the main thread); any thread.
void schedule_tray_refresh(const shell::App& app);

}  // namespace dira::app
