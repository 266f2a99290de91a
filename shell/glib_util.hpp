// Small GLib and GIO helpers shared by the shell's desktop services: error texts, strings fit
// for D-Bus, session-bus connections of the program's own, and main loops on threads of their own.
#pragma once

#include <gio/gio.h>

#include <string>
#include <thread>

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

// `context` as this thread's default for one scope: what is made meanwhile (a D-Bus object's
// registration, a signal subscription) dispatches its callbacks there.
class PushedContext {
 public:
  explicit PushedContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~PushedContext() { g_main_context_pop_thread_default(context_); }
  PushedContext(const PushedContext&) = delete;
  PushedContext& operator=(const PushedContext&) = delete;

 private:
  GMainContext* context_;
};

// A GLib main loop for `context` on a thread of its own, with the context as that thread's
// default, so that the callbacks dispatched there never wait for the GTK main loop. The loop owns
// the reference to `context` it is given.
class LoopThread {
 public:
  LoopThread() : LoopThread(g_main_context_new()) {}
  explicit LoopThread(GMainContext* context)
      : context_(context), loop_(g_main_loop_new(context, FALSE)) {}
  ~LoopThread() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  [[nodiscard]] GMainContext* context() const { return context_; }

  void start() {
    thread_ = std::thread([this] {
      PushedContext pushed(context_);
      g_main_loop_run(loop_);
    });
  }

  // Ends the loop and waits for its thread. Called from a callback on that thread itself, it lets
  // the loop end on its own once the callback returns.
  void stop() {
    if (!thread_.joinable()) return;
    // Through the loop's own context: a quit made before the thread got to run the loop would be
    // forgotten, and the join below would never return.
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
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace dira::shell::detail
