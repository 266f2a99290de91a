// For tests of the shell's bus services: a small service of the test's own on the session bus,
// served from a thread of its own, and a way to wait for things while GTK's main loop runs.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "shell/glib_util.hpp"

namespace dira::shell::testing {

using detail::LoopThread;
using detail::PushedContext;
using detail::take_message;

// A private connection to the session bus of the test (never the process's shared one, so
// that the code under test and the fake meet only through the bus).
inline GDBusConnection* connect_session_bus() {
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    ADD_FAILURE() << "no session bus; run under dbus-run-session";
    return nullptr;
  }
  GDBusConnection* connection = detail::open_private_bus(address, &error);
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
    if (introspection != nullptr) {
      GError* error = nullptr;
      node_ = g_dbus_node_info_new_for_xml(introspection, &error);
      if (node_ == nullptr) {
        ADD_FAILURE() << "introspection: " << take_message(error);
        return;
      }
      static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
      PushedContext pushed(loop_.context());
      registration_ = g_dbus_connection_register_object(
          connection_, path.c_str(), node_->interfaces[0], &vtable, this, nullptr, &error);
      if (registration_ == 0) ADD_FAILURE() << "register " << path << ": " << take_message(error);
    }
    if (!name.empty()) own(name);
    loop_.start();
  }

  ~BusService() {
    loop_.stop();
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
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
  LoopThread loop_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

// Runs the default main context until `done` holds, or fails the test after `seconds` (a guard
// against a hang, not a measure). `done` may turn true on another thread (a signal counted on a
// host's own loop) without anything arriving here, so a short tick wakes the context to look again.
inline bool run_main_until(const std::function<bool()>& done, unsigned seconds = 30) {
  bool expired = false;
  guint timer = g_timeout_add_seconds(
      seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!expired) g_source_remove(timer);
  return !expired || done();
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
