// Small GLib and GIO helpers shared by the shell's desktop services: error texts, strings fit
// for D-Bus, and session-bus connections of the program's own.
#pragma once

#include <gio/gio.h>

#include <string>

namespace dira::shell::detail {

// The error's message, or "unknown error" without one; the error is freed.
inline std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// D-Bus strings must be UTF-8 and text from outside need not be: bytes that are not become
// replacement characters.
inline std::string valid_utf8(const std::string& text) {
  gchar* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// A connection of our own to the message bus at `address`, rather than the process's shared
// one, which ends the process when the bus goes away.
inline GDBusConnection* open_private_bus(const gchar* address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

}  // namespace dira::shell::detail
