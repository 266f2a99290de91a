#include "app/src/notifications.hpp"

#include "platform/log/log.hpp"

namespace dira::app {

Task<> forward_notifications(shell::App app,
                             platform::BroadcastReceiver<core::Notification> receiver) {
  for (;;) {
    auto received = co_await receiver.recv();
    auto* item = std::get_if<core::Notification>(&received);
    // A receiver that lagged lost notifications for good; like a closed channel, that ends the
    // forwarding for the rest of the process.
    if (item == nullptr) co_return;
    if (auto notifications = app.notifications()) {
      (void)notifications->show(item->title, item->body);
    }
  }
}

std::expected<void, std::string> set_launch_at_login(const shell::App& app, bool enabled) {
  auto autostart = app.autostart();
  if (!autostart) return std::unexpected(std::string("launch at login is not available"));
  return enabled ? autostart->enable() : autostart->disable();
}

void default_start_at_login(const shell::App& app, core::Agent& agent) {
  bool chosen = agent.settings.lock()->start_at_login.has_value();
  if (chosen) return;
  auto enabled = set_launch_at_login(app, true);
  if (!enabled) {
    log::warn(kAppTarget, "start at login: {}", enabled.error());
    return;
  }
  core::set_start_at_login(agent, true);
}

}  // namespace dira::app
