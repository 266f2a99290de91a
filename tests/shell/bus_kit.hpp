// For tests of the shell's bus services: a small service of the test's own on the session bus,
// served from a thread of its own, and a way to wait for things while GTK's main loop runs.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dira::shell::testing {

inline std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// A private connection to the session bus of the test (never the process's shared one, so
// that the code under test and the fake meet only through the bus).
inline GDBusConnection* connect_session_bus() {
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    ADD_FAILURE() << "no session bus; run under dbus-run-session";
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) ADD_FAILURE() << "session bus: " << take_message(error);
  return connection;
}

// Owns `name` (when given) and serves one interface at `path`. The handlers run on the
// service's thread; a method handler returns the reply's parameters (null for none).
class BusService {
 public:
  using Method = std::function<GVariant*(const std::string& sender, const std::string& method,
                                         GVariant* parameters)>;
  using Property = std::function<GVariant*(const std::string& property)>;

  BusService(const std::string& name, const std::string& path, const char* introspection,
             Method method, Property property = {})
      : method_(std::move(method)), property_(std::move(property)) {
    connection_ = connect_session_bus();
    if (connection_ == nullptr) return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    if (introspection != nullptr) {
      GError* error = nullptr;
      node_ = g_dbus_node_info_new_for_xml(introspection, &error);
      if (node_ == nullptr) {
        ADD_FAILURE() << "introspection: " << take_message(error);
        return;
      }
      static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
      g_main_context_push_thread_default(context_);
      registration_ = g_dbus_connection_register_object(
          connection_, path.c_str(), node_->interfaces[0], &vtable, this, nullptr, &error);
      g_main_context_pop_thread_default(context_);
      if (registration_ == 0) ADD_FAILURE() << "register " << path << ": " << take_message(error);
    }
    if (!name.empty()) own(name);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BusService() {
    if (thread_.joinable()) {
      // Through the context, so that a quit before the loop runs is not lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      thread_.join();
    }
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

 private:
  void own(const std::string& name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4U), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "RequestName " << name << ": " << take_message(error);
      return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    EXPECT_EQ(answer, 1U) << "the test could not own " << name;
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<BusService*>(self);
    GVariant* reply = service->method_ ? service->method_(sender, method, parameters) : nullptr;
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self) {
    auto* service = static_cast<BusService*>(self);
    GVariant* value = service->property_ ? service->property_(property) : nullptr;
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
  }

  Method method_;
  Property property_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
};

inline constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// Where the item lives once it registered: the bus name and object path it gave.
struct ItemAddress {
  std::string bus_name;
  std::string path;
};

// The desktop's StatusNotifierWatcher, as a panel runs it: tray items register with it, and the
// test then reads them over the bus. A registration wakes the default main context.
class FakeWatcher {
 public:
  FakeWatcher()
      : service_(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
            [this](const std::string& sender, const std::string& method, GVariant* p) {
              return on_method(sender, method, p);
            },
            [](const std::string& property) -> GVariant* {
              if (property == "RegisteredStatusNotifierItems") {
                return g_variant_new_strv(nullptr, 0);
              }
              if (property == "IsStatusNotifierHostRegistered") {
                return g_variant_new_boolean(TRUE);
              }
              if (property == "ProtocolVersion") return g_variant_new_int32(0);
              return nullptr;
            }) {}

  std::optional<ItemAddress> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  GVariant* on_method(const std::string& sender, const std::string& method, GVariant* p) {
    if (method == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(p, "(&s)", &service);
      std::string text = service;
      std::lock_guard lock(mutex_);
      // An item names either its object path (on the caller's connection) or its bus name.
      item_ = text.starts_with("/") ? ItemAddress{sender, text}
                                    : ItemAddress{text, "/StatusNotifierItem"};
      g_main_context_wakeup(nullptr);
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::optional<ItemAddress> item_;
  BusService service_;
};

// One top-level entry of a menu exported over com.canonical.dbusmenu, as a desktop's panel reads
// it.
struct ExportedItem {
  gint32 id = 0;
  std::string label;
  bool enabled = true;
  std::string type;  // "separator" or empty
  std::optional<gint32> toggle_state;
};

// The top-level entries of a GetLayout reply, "(u(ia{sv}av))"; the reply stays the caller's.
inline std::vector<ExportedItem> exported_items(GVariant* layout) {
  std::vector<ExportedItem> items;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    ExportedItem entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    gboolean enabled = TRUE;
    gint32 toggle = 0;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (g_variant_lookup(properties, "toggle-state", "i", &toggle)) entry.toggle_state = toggle;
    items.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return items;
}

// Runs the default main context until `done` holds, or fails the test after `seconds` (a guard
// against a hang, not a measure). Whoever makes `done` true from another thread must wake the
// default context (g_main_context_wakeup).
inline bool run_main_until(const std::function<bool()>& done, unsigned seconds = 30) {
  bool expired = false;
  guint timer = g_timeout_add_seconds(
      seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return !expired;
}

// Runs `call` on a thread of its own while the default main context goes on, for a blocking bus
// call whose answer depends on this thread's main loop (an object that GTK code exported).
template <class F>
auto while_main_runs(F call) {
  using Result = decltype(call());
  Result result{};
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    result = call();
    finished = true;
    g_main_context_wakeup(nullptr);
  });
  run_main_until([&] { return finished.load(); });
  worker.join();
  return result;
}

}  // namespace dira::shell::testing
