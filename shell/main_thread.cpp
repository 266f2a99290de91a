// Closures for the main thread, which runs the GLib main context of the window and the tray.
#include <glib.h>

#include <atomic>
#include <thread>

#include "shell/core.hpp"

namespace dira::shell {

namespace {

std::atomic<std::thread::id> main_thread_id{};
std::atomic<bool> loop_ended{false};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

namespace detail {
void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
}
void mark_loop_ended() {
  loop_ended = true;
}
}  // namespace detail

bool on_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> fn) {
  if (loop_ended) return false;
  if (on_main_thread()) {
    fn();
    return true;
  }
  // An idle source of its own rather than g_main_context_invoke_full: that call runs the closure
  // right on the calling thread whenever it can acquire the context, which it can whenever the
  // main loop is not running at that moment (before it starts, or between two loops). Sources of
  // one priority are dispatched in the order they were attached, which keeps the posting order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

}  // namespace dira::shell
