// Carries every new UI snapshot to the page (event "dira://state") and to the tray (a refresh
// posted to the main thread, with its own copy of the snapshot).
#pragma once

#include "app.hpp"
#include "platform/async/watch.hpp"

namespace dira::app {

inline constexpr std::string_view kStateEvent = "dira://state";

Task<> state_emitter(shell::App app, platform::WatchReceiver<core::StateSnapshot> receiver);

// Posts a tray refresh with the current snapshot to the main thread; any thread.
void schedule_tray_refresh(const shell::App& app);

}  // namespace dira::app
