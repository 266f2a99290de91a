// The notification forwarder: the agent's notifications as desktop notifications, in order, until
// the channel closes or the forwarder falls behind.
#include <gtest/gtest.h>

#include <mutex>

#include "app/src/notifications.hpp"
#include "shell/core.hpp"

namespace dira::app {
namespace {

// Stands in for the desktop's notifications and records each one as "title / body". The text is
// recorded before a failure is returned, so a test can see that the forwarder tried it. Each test
// fills a channel first and then runs the forwarder to its end on the runtime.
class ShownNotifications final : public shell::Notifications {
 public:
  std::expected<void, std::string> show(const std::string& title,
                                        const std::string& body) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + " / " + body);
    if (fail) return std::unexpected(std::string("no notification server"));
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> shown;
  bool fail = false;
};

// The core gets its notifications before the App is built on it, hence the optional. The runtime
// is declared last, so it is destroyed first, while the app is still there.
struct Forwarder {
  Forwarder() {
    auto core = std::make_shared<shell::App::Core>();
    core->notifications = notifications;
    app.emplace(core);
  }
  std::shared_ptr<ShownNotifications> notifications = std::make_shared<ShownNotifications>();
  std::optional<shell::App> app;
  platform::Runtime runtime;
};

TEST(NotificationForwarder, ShowsEachNotificationInOrderUntilTheChannelCloses) {
  Forwarder forwarder;
  forwarder.notifications->fail = true;  // a failure to show one does not stop the next
  std::optional<platform::BroadcastSender<core::Notification>> sender(std::in_place, 32);
  auto receiver = sender->subscribe();
  sender->send({"Print finished", "Benchy on Workshop"});
  sender->send({"", ""});
  sender->send({"Couldn't reach MK4", "Check that it's on."});
  // Closes the channel before the forwarder runs. The three queued notifications are still
  // delivered, and then block_on can return; with an open channel it would keep waiting.
  sender.reset();
  forwarder.runtime.block_on(forward_notifications(*forwarder.app, std::move(receiver)));
  EXPECT_EQ(forwarder.notifications->shown,
            (std::vector<std::string>{"Print finished / Benchy on Workshop", " / ",
                                      "Couldn't reach MK4 / Check that it's on."}));
}

TEST(NotificationForwarder, AForwarderMoreThan32BehindEnds) {
  Forwarder forwarder;
  platform::BroadcastSender<core::Notification> sender(32);
  auto receiver = sender.subscribe();
  // One more than the channel's 32 places, so n0 is lost before the receiver reads anything. The
  // forwarder ends at that gap without showing the 32 still held.
  for (int i = 0; i < 33; ++i) sender.send({"n" + std::to_string(i), ""});
  // The task ends although the channel is still open, and later notifications are not shown.
  forwarder.runtime.block_on(forward_notifications(*forwarder.app, std::move(receiver)));
  sender.send({"later", ""});
  EXPECT_TRUE(forwarder.notifications->shown.empty());
}

TEST(NotificationForwarder, ThirtyTwoBehindIsNotTooFar) {
  Forwarder forwarder;
  std::optional<platform::BroadcastSender<core::Notification>> sender(std::in_place, 32);
  auto receiver = sender->subscribe();
  // Exactly fills the channel: n0 to n31 are all kept, so the last one shown is n31.
  for (int i = 0; i < 32; ++i) sender->send({"n" + std::to_string(i), ""});
  sender.reset();
  forwarder.runtime.block_on(forward_notifications(*forwarder.app, std::move(receiver)));
  ASSERT_EQ(forwarder.notifications->shown.size(), 32U);
  EXPECT_EQ(forwarder.notifications->shown.back(), "n31 / ");
}

}  // namespace
}  // namespace dira::app
