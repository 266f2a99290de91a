// The process-wide logger: levelled, structured events under module-path targets
// ("dira_core::agent"), filtered by directives, written one line each to standard output.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/filter.hpp"
#include "platform/log/writer.hpp"

namespace dira::log {

using Fields = std::initializer_list<Field>;

namespace detail {
class Route;
// Where an event at this level and target goes now, or null when it goes nowhere; the check is
// made before any formatting so that disabled calls stay cheap.
std::shared_ptr<Route> route_for(Level level, std::string_view target) noexcept;
void deliver(Route& route, Level level, std::string_view target, std::string_view message,
             Fields fields) noexcept;
}  // namespace detail

// Installs the process-wide logger; only once per process. Until then, events are dropped.
std::expected<void, std::string> install(std::shared_ptr<Logger> logger);
// The same with the standard-output writer.
std::expected<void, std::string> install(Filter filter, bool colour);

[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

template <class... A>
void emit(Level level, std::string_view target, Fields fields, fmt::format_string<A...> format,
          A&&... args) noexcept {
  auto route = detail::route_for(level, target);
  if (!route) return;
  try {
    detail::deliver(*route, level, target, fmt::format(format, std::forward<A>(args)...), fields);
  } catch (...) {
    // Only running out of memory or a throwing formatter gets here; logging never fails its
    // caller, so the event is lost.
  }
}

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  emit(Level::trace, target, {}, format, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  emit(Level::debug, target, {}, format, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  emit(Level::info, target, {}, format, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  emit(Level::warn, target, {}, format, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  emit(Level::error, target, {}, format, std::forward<A>(args)...);
}

// With fields: `log::warn_fields(kTarget, {{"printer", id}}, "couldn't reach it: {}", e)`.
template <class... A>
void trace_fields(std::string_view target, Fields fields, fmt::format_string<A...> format,
                  A&&... args) noexcept {
  emit(Level::trace, target, fields, format, std::forward<A>(args)...);
}
template <class... A>
void debug_fields(std::string_view target, Fields fields, fmt::format_string<A...> format,
                  A&&... args) noexcept {
  emit(Level::debug, target, fields, format, std::forward<A>(args)...);
}
template <class... A>
void info_fields(std::string_view target, Fields fields, fmt::format_string<A...> format,
                 A&&... args) noexcept {
  emit(Level::info, target, fields, format, std::forward<A>(args)...);
}
template <class... A>
void warn_fields(std::string_view target, Fields fields, fmt::format_string<A...> format,
                 A&&... args) noexcept {
  emit(Level::warn, target, fields, format, std::forward<A>(args)...);
}
template <class... A>
void error_fields(std::string_view target, Fields fields, fmt::format_string<A...> format,
                  A&&... args) noexcept {
  emit(Level::error, target, fields, format, std::forward<A>(args)...);
}

}  // namespace dira::log
