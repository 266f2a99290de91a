// GLib's structured log writer in front of the program's logger: the messages of GLib, GIO, GTK
// and WebKit's own library go through the program's filter, format and output like its own.
#include <glib.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "shell/shell.hpp"

namespace dira::shell {
namespace {

std::atomic<bool> routed{false};

log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::info;
  return log::Level::debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, field.length);
}

// "glib" and the message's domain with what a target cannot hold turned into '_':
// "glib::Gtk", "glib::GLib_GIO".
std::string target_of(std::string_view domain) {
  std::string target = "glib";
  if (domain.empty()) return target;
  target += "::";
  for (char c : domain) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    target.push_back(word ? c : '_');
  }
  return target;
}

GLogWriterOutput write_to_logger(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                 gpointer) {
  std::string_view message;
  std::string_view domain;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (key == "MESSAGE") message = field_text(fields[i]);
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
  }
  const auto level = level_of(flags);
  const std::string target = target_of(domain);
  log::emit(level, target, {}, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::expected<void, std::string> route_glib_logs() {
  // GLib allows one writer per process and aborts on a second.
  if (routed.exchange(true))
    return std::unexpected(std::string("GLib's log writer is set already"));
  g_log_set_writer_func(write_to_logger, nullptr, nullptr);
  return {};
}

}  // namespace dira::shell
