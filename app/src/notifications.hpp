// The agent's user notifications as desktop notifications, and launch at login turned on once for
// a linked computer whose user never chose.
#pragma once

#include "app/src/app.hpp"
#include "platform/async/broadcast.hpp"

namespace dira::app {

// Ends when the channel closes or this receiver falls behind and loses items.
Task<> forward_notifications(shell::App app,
                             platform::BroadcastReceiver<core::Notification> receiver);

void default_start_at_login(const shell::App& app, core::Agent& agent);

}  // namespace dira::app
