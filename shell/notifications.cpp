// Desktop notifications through the freedesktop notification service on the session bus.
#include <gio/gio.h>

#include <mutex>

#include "shell/services.hpp"

namespace dira::shell {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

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
    // time-out (-1): the server decides how the notification looks and how long it stays.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", valid(app_name_).c_str(), 0U, "", valid(title).c_str(),
                      valid(body).c_str(), &actions, &hints, -1);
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
  // D-Bus strings must be UTF-8; a title from outside that is not is shown with replacement
  // characters rather than not at all.
  static std::string valid(const std::string& text) {
    gchar* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
  }

  // A connection of our own rather than the process's shared one: the shared one ends the
  // process when the bus goes away, and a lost notification service must never do that.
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
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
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
