// Internal to the logger: a destination for events, and the switch between the installed logger
// and test captures.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/log/filter.hpp"
#include "platform/log/writer.hpp"

namespace dira::log::detail {

class Route {
 public:
  virtual ~Route() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  [[nodiscard]] virtual std::optional<Level> most_verbose() const noexcept = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) noexcept = 0;
};

// Puts a capture in front of the installed logger (null: none) and returns the one it replaced.
std::shared_ptr<Route> swap_capture(std::shared_ptr<Route> capture);

}  // namespace dira::log::detail
