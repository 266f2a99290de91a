// Desktop notifications through the freedesktop notification service on the session bus.
#include <gio/gio.h>

#include <mutex>

#include "shell/glib_util.hpp"
#include "shell/services.hpp"

namespace dira::shell {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

using detail::open_private_bus;
using detail::take_message;
using detail::valid_utf8;

class BusNotifications final : public Notifications {
 public:
  explicit BusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ~BusNotifications() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  BusNotifications(const BusNotifications&) = delete;
  BusNotifications& operator=(const BusNotifications&) = delete;

  std::expected<void, std::string> show(const std::string& title,
                                        const std::string& body) override {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // No replaced notification, no icon, no actions or hints of our own, and the server's own
    // time-out (-1): the server decides how the notification looks and how long it stays. A
    // title from outside that is not UTF-8 is shown with replacement characters rather than not
    // at all.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", valid_utf8(app_name_).c_str(), 0U, "",
                      valid_utf8(title).c_str(), valid_utf8(body).c_str(), &actions, &hints, -1);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*connection, kService, kPath, kService, "Notify",
                                                  parameters, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(*connection);
    if (reply == nullptr) return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
  }

 private:
  // A connection of our own: a lost notification service must never end the process.
  std::expected<GDBusConnection*, std::string> connect() {
    std::lock_guard lock(mutex_);
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (connection_ == nullptr) {
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address == nullptr) return std::unexpected(take_message(error));
      connection_ = open_private_bus(address, &error);
      g_free(address);
      if (connection_ == nullptr) return std::unexpected(take_message(error));
    }
    return static_cast<GDBusConnection*>(g_object_ref(connection_));
  }

  std::string app_name_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::shared_ptr<Notifications> make_notifications(std::string app_name) {
  return std::make_shared<BusNotifications>(std::move(app_name));
}

}  // namespace dira::shell
