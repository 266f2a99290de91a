// One instance per session: the first launch owns a well-known name on the session bus and
// serves the hand-off method; every later launch calls it with its arguments and ends.
#include <gio/gio.h>

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "platform/log/log.hpp"
#include "shell/glib_util.hpp"
#include "shell/services.hpp"

namespace dira::shell {
namespace {

using detail::open_private_bus;
using detail::take_message;
using detail::valid_utf8;

constexpr std::string_view kTarget = "dira_shell::single_instance";
constexpr char kInterface[] = "org.SingleInstance.DBus";
constexpr char kMethod[] = "ExecuteCallback";
constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='argv' type='as' direction='in'/><arg name='cwd' type='s' direction='in'/>"
    "</method></interface></node>";
// RequestName's flag and answers, as D-Bus defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

std::string object_path_for(std::string_view bus_name) {
  std::string path = "/";
  for (char c : bus_name) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

void close_connection(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

// The first instance's side: the connection that owns the name, and the thread whose main
// context serves the hand-off method, so that the callback never waits for the GTK main loop.
class BusSingleInstance final : public SingleInstance {
 public:
  BusSingleInstance(GDBusConnection* connection, GMainContext* context, guint registration,
                    std::unique_ptr<Callback> callback)
      : connection_(connection),
        loop_(context),
        registration_(registration),
        callback_(std::move(callback)) {
    loop_.start();
  }

  ~BusSingleInstance() override {
    // Dropped from inside the callback, the loop ends on its own once the callback returns.
    loop_.stop();
    g_dbus_connection_unregister_object(connection_, registration_);
    close_connection(connection_);
  }
  BusSingleInstance(const BusSingleInstance&) = delete;
  BusSingleInstance& operator=(const BusSingleInstance&) = delete;

 private:
  GDBusConnection* connection_;
  detail::LoopThread loop_;
  guint registration_;
  std::unique_ptr<Callback> callback_;  // the registration's user data
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  if (g_strcmp0(method, kMethod) != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
    return;
  }
  // GDBus has already checked the arguments against the introspection data: (as s).
  std::vector<std::string> argv;
  GVariant* list = g_variant_get_child_value(parameters, 0);
  gsize count = 0;
  const gchar** items = g_variant_get_strv(list, &count);
  for (gsize i = 0; i < count; ++i) argv.emplace_back(items[i]);
  g_free(items);
  g_variant_unref(list);
  GVariant* cwd_value = g_variant_get_child_value(parameters, 1);
  std::string cwd = g_variant_get_string(cwd_value, nullptr);
  g_variant_unref(cwd_value);

  auto& callback = *static_cast<Callback*>(user_data);
  try {
    if (callback) callback(std::move(argv), std::move(cwd));
  } catch (const std::exception& e) {
    log::error(kTarget, "single-instance callback failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "single-instance callback failed");
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

std::optional<GDBusConnection*> connect_session() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    log::warn(kTarget, "single-instance: D-Bus session bus unavailable, launching normally: {}",
              take_message(error));
    return std::nullopt;
  }
  std::string text = address;
  if (text.empty()) {
    g_free(address);
    log::warn(kTarget, "single-instance: invalid D-Bus session address, launching normally: {}",
              "the address is empty");
    return std::nullopt;
  }
  if (!g_dbus_is_supported_address(address, &error)) {
    g_free(address);
    log::warn(kTarget, "single-instance: invalid D-Bus session address, launching normally: {}",
              take_message(error));
    return std::nullopt;
  }
  GDBusConnection* connection = open_private_bus(address, &error);
  g_free(address);
  if (connection == nullptr) {
    log::warn(kTarget, "single-instance: D-Bus session bus unavailable, launching normally: {}",
              take_message(error));
    return std::nullopt;
  }
  return connection;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::expected<std::variant<FirstInstance, Forwarded>, std::string> start_single_instance(
    const std::string& identifier, const std::vector<std::string>& argv,
    std::function<void(std::vector<std::string> argv, std::string cwd)> callback) {
  const std::string bus_name = identifier + ".SingleInstance";
  const std::string path = object_path_for(bus_name);
  if (!g_dbus_is_name(bus_name.c_str()) || g_dbus_is_unique_name(bus_name.c_str())) {
    return std::unexpected(fmt::format("invalid single-instance bus name {}", bus_name));
  }
  if (!g_variant_is_object_path(path.c_str())) {
    return std::unexpected(fmt::format("invalid single-instance object path {}", path));
  }

  auto connection = connect_session();
  if (!connection) return FirstInstance{};

  // The object is served before the name is asked for, so that a launch that finds the name
  // taken a moment later already reaches the method. Its calls are dispatched in `context`,
  // which the holder's thread runs.
  GMainContext* context = g_main_context_new();
  auto owned_callback = std::make_unique<Callback>(std::move(callback));
  GError* error = nullptr;
  g_main_context_push_thread_default(context);
  guint registration = g_dbus_connection_register_object(
      *connection, path.c_str(), interface_info(), &kVTable, owned_callback.get(), nullptr, &error);
  g_main_context_pop_thread_default(context);
  if (registration == 0) {
    close_connection(*connection);
    g_main_context_unref(context);
    return std::unexpected(fmt::format("couldn't serve {}: {}", path, take_message(error)));
  }

  GVariant* reply = g_dbus_connection_call_sync(
      *connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    g_dbus_connection_unregister_object(*connection, registration);
    close_connection(*connection);
    g_main_context_unref(context);
    return std::unexpected(fmt::format("couldn't own {}: {}", bus_name, take_message(error)));
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);

  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    auto holder = std::make_unique<BusSingleInstance>(*connection, context, registration,
                                                      std::move(owned_callback));
    return FirstInstance{std::move(holder)};
  }

  g_dbus_connection_unregister_object(*connection, registration);
  // Nothing is dispatched in `context` any more: its sources can go with it.
  g_main_context_unref(context);
  // Arguments that are not UTF-8 reach the first instance with replacement characters rather
  // than failing the whole hand-off.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& arg : argv) g_variant_builder_add(&args, "s", valid_utf8(arg).c_str());
  reply = g_dbus_connection_call_sync(
      *connection, bus_name.c_str(), path.c_str(), kInterface, kMethod,
      g_variant_new("(ass)", &args, valid_utf8(working_folder()).c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  close_connection(*connection);
  if (reply == nullptr) {
    return std::unexpected(fmt::format("failed to forward arguments to the running instance: {}",
                                       take_message(error)));
  }
  g_variant_unref(reply);
  return Forwarded{};
}

}  // namespace dira::shell
