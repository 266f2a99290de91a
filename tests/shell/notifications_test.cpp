// Runs on a private session bus (dbus-run-session) with a notification server of the test's own.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/services.hpp"
#include "tests/shell/bus_kit.hpp"

namespace dira::shell {
namespace {

// The arguments add up to the signature (susssasa{sv}i), which the format string in record() has
// to match; the reply is a single u.
constexpr char kServerXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/>"
    "</method></interface></node>";

struct Shown {
  std::string app_name;
  guint32 replaces = 0;
  std::string icon;
  std::string title;
  std::string body;
  gsize actions = 0;
  gsize hints = 0;
  gint32 timeout = 0;
};

// Stands in for the desktop's server: it records each Notify call and answers it with the same id,
// 7.
class FakeNotificationServer {
 public:
  FakeNotificationServer()
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kServerXml,
                 [this](const std::string&, const std::string&, GVariant* parameters) {
                   record(parameters);
                   return g_variant_new("(u)", 7U);
                 }) {}

  // Returns a copy made under the lock, so the test can read it without holding the mutex against
  // the handler.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // The "&s" strings point into `parameters` and are copied into the entry before it is stored.
  // The two iterators are allocated by g_variant_get and freed here once their children are
  // counted.
  void record(GVariant* parameters) {
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    Shown entry;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &entry.replaces, &icon, &title, &body,
                  &actions, &hints, &entry.timeout);
    entry.app_name = app;
    entry.icon = icon;
    entry.title = title;
    entry.body = body;
    entry.actions = g_variant_iter_n_children(actions);
    entry.hints = g_variant_iter_n_children(hints);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    std::lock_guard lock(mutex_);
    shown_.push_back(entry);
  }

  std::mutex mutex_;
  std::vector<Shown> shown_;
  // Declared last so that it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  testing::BusService service_;
};

// The second call checks that empty strings reach the server as they are, neither refused nor
// replaced by a default text.
TEST(Notifications, ShowsTitleAndBodyAndLeavesTheRestToTheServer) {
  FakeNotificationServer server;
  auto notifications = make_notifications("Tillerform Dira");

  auto first = notifications->show("Print finished", "Workshop: benchy.gcode is done");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto empty = notifications->show("", "");
  ASSERT_TRUE(empty.has_value()) << empty.error();

  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].app_name, "Tillerform Dira");
  EXPECT_EQ(shown[0].title, "Print finished");
  EXPECT_EQ(shown[0].body, "Workshop: benchy.gcode is done");
  // In the protocol, 0 asks for a new notification instead of replacing an earlier one.
  EXPECT_EQ(shown[0].replaces, 0U);
  EXPECT_EQ(shown[0].icon, "");
  EXPECT_EQ(shown[0].actions, 0U);
  EXPECT_EQ(shown[0].hints, 0U);
  EXPECT_EQ(shown[0].timeout, -1);  // the server's default
  EXPECT_EQ(shown[1].title, "");
  EXPECT_EQ(shown[1].body, "");
}

// No server is created here, so nothing owns the name on the private bus. A server that the bus
// could start by itself would make this test fail.
TEST(Notifications, WithoutAServerTheShowFails) {
  auto shown = make_notifications("Tillerform Dira")->show("Print finished", "done");
  ASSERT_FALSE(shown.has_value());
  EXPECT_FALSE(shown.error().empty());
}

}  // namespace
}  // namespace dira::shell
