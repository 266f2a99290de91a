// For tests of the tray as a desktop's tray host meets it: Debian's status-notifier-watcher on the
// test's private session bus, and a host of the test's own that registers with it, finds the
// items, reads their properties and menus and calls them as a panel does. Every call here
// blocks: make it from a thread other than the one whose main loop serves the tray.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/bus_kit.hpp"

extern char** environ;

namespace dira::shell::testing {

// Debian's StatusNotifierWatcher (haskell-status-notifier-item-utils), running while this lives.
class Watcher {
 public:
  Watcher() {
    char program[] = "status-notifier-watcher";
    char* argv[] = {program, nullptr};
    if (::posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) {
      ADD_FAILURE() << "status-notifier-watcher is not installed (scripts/install-deps.sh)";
      pid_ = -1;
      return;
    }
    GDBusConnection* bus = connect_session_bus();
    for (int i = 0; i < 600 && !has_owner(bus, "org.kde.StatusNotifierWatcher"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(has_owner(bus, "org.kde.StatusNotifierWatcher")) << "the watcher never came";
    if (bus != nullptr) g_object_unref(bus);
  }
  ~Watcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  static bool has_owner(GDBusConnection* bus, const char* name) {
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
  }

 private:
  pid_t pid_ = -1;
};

// One entry of an exported menu as a host reads it (com.canonical.dbusmenu GetLayout).
struct ExportedItem {
  gint32 id = 0;
  std::string label;
  bool enabled = true;
  std::string type;  // "separator" or empty
  std::optional<gint32> toggle_state;
};

// The item's icon as the host reads it: one pixmap's width, height and ARGB bytes.
struct Pixmap {
  gint32 width = 0;
  gint32 height = 0;
  std::vector<guchar> argb;
};

// A tray host: registers with the watcher, finds the item and talks to it, and records the
// signals that the item and its menu send.
class Host {
 public:
  Host() : bus_(connect_session_bus()) {
    if (bus_ == nullptr) return;
    {
      PushedContext pushed(loop_.context());
      subscription_ =
          g_dbus_connection_signal_subscribe(bus_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    }
    loop_.start();
    call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
         "RegisterStatusNotifierHost",
         g_variant_new("(s)", g_dbus_connection_get_unique_name(bus_)), nullptr);
  }

  ~Host() {
    loop_.stop();
    if (bus_ != nullptr) {
      if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The bus name of the one item the watcher lists, once it registered (waits up to 30 s).
  std::optional<std::string> item() {
    for (int i = 0; i < 600; ++i) {
      GVariant* items = watcher_property("RegisteredStatusNotifierItems");
      std::optional<std::string> found;
      if (items != nullptr && g_variant_n_children(items) > 0) {
        const gchar* entry = nullptr;
        g_variant_get_child(items, 0, "&s", &entry);
        // An entry is the item's bus name, followed by its object path on some watchers.
        std::string text = entry;
        found = text.substr(0, text.find('/'));
      }
      if (items != nullptr) g_variant_unref(items);
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // A property of the item at its usual path; null when the read failed. The caller unrefs.
  GVariant* property(const std::string& item, const char* name) {
    return get_property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
  }

  std::optional<std::string> string_property(const std::string& item, const char* name) {
    GVariant* value = property(item, name);
    if (value == nullptr) return std::nullopt;
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    return text;
  }

  // The text of the tooltip (its title; the protocol's description stays empty).
  std::optional<std::string> tooltip(const std::string& item) {
    GVariant* value = property(item, "ToolTip");
    if (value == nullptr) return std::nullopt;
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    std::string text = title;
    g_variant_unref(value);
    return text;
  }

  std::vector<Pixmap> pixmaps(const std::string& item) {
    std::vector<Pixmap> out;
    GVariant* value = property(item, "IconPixmap");
    if (value == nullptr) return out;
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      GVariant* entry = g_variant_get_child_value(value, i);
      Pixmap pixmap;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &size, 1));
      pixmap.argb.assign(data, data + size);
      g_variant_unref(bytes);
      g_variant_unref(entry);
      out.push_back(std::move(pixmap));
    }
    g_variant_unref(value);
    return out;
  }

  // The item's menu, as the host reads it before it shows it.
  std::vector<ExportedItem> menu(const std::string& item) {
    std::vector<ExportedItem> items;
    auto path = string_property(item, "Menu");
    if (!path) return items;
    GVariant* reply =
        call(item, *path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new_parsed("(0, -1, @as [])"), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (reply == nullptr) return items;
    GVariant* root = g_variant_get_child_value(reply, 1);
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
    g_variant_unref(reply);
    return items;
  }

  // What a host sends when the user opens the menu, clicks one of its entries and the menu closes.
  bool click(const std::string& item, gint32 id) {
    auto path = string_property(item, "Menu");
    if (!path) return false;
    GVariant* reply =
        call(item, *path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Tells the menu that it is on screen now, as a host does before it shows it.
  bool open_menu(const std::string& item) {
    auto path = string_property(item, "Menu");
    if (!path) return false;
    GVariant* reply =
        call(item, *path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0U), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The user's click (or double click) on the icon; `method` is "Activate" or
  // "SecondaryActivate".
  bool activate(const std::string& item, const char* method = "Activate") {
    GVariant* reply = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                           g_variant_new("(ii)", 10, 10), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // How many times a signal of this member name has arrived so far.
  int signals(const std::string& member) {
    std::lock_guard lock(mutex_);
    auto it = signals_.find(member);
    return it == signals_.end() ? 0 : it->second;
  }

 private:
  GVariant* call(const std::string& destination, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, const GVariantType* reply_type) {
    if (bus_ == nullptr) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, destination.c_str(), path.c_str(),
                                                  interface, method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) last_error_ = take_message(error);
    return reply;
  }

  GVariant* watcher_property(const char* name) {
    return get_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.kde.StatusNotifierWatcher", name);
  }

  GVariant* get_property(const std::string& destination, const std::string& path,
                         const char* interface, const char* name) {
    GVariant* reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant*, gpointer self) {
    auto* host = static_cast<Host*>(self);
    std::lock_guard lock(host->mutex_);
    ++host->signals_[member];
  }

  GDBusConnection* bus_ = nullptr;
  LoopThread loop_;
  guint subscription_ = 0;
  std::mutex mutex_;
  std::map<std::string, int> signals_;
  std::string last_error_;
};

}  // namespace dira::shell::testing
