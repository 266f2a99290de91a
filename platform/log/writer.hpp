// The line writer behind the logger: one line per event with a UTC time stamp, the level, the
// message and its fields, optionally coloured.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

#include "platform/log/filter.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace dira::log {

// A `key=value` pair written after the message. Views only: the values need to live just as long
// as the logging call that carries them.
struct Field {
  std::string_view key;
  std::string_view value;
};

// Receives each finished line, without its line break, one line at a time.
using LineSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  Logger(Filter filter, LineSink sink, bool colour);
  // The stream must outlive the logger.
  Logger(Filter filter, std::ostream& out, bool colour);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The writer for standard output, as the program installs it.
  [[nodiscard]] static std::shared_ptr<Logger> to_stdout(Filter filter, bool colour);

  [[nodiscard]] const Filter& filter() const noexcept { return filter_; }
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return filter_.enabled(level, target);
  }

  // Writes the event's line if the filter lets it through. Safe from any number of threads.
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields = {}) noexcept;

 private:
  Logger(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink, bool colour);

  Filter filter_;
  std::shared_ptr<spdlog::logger> lines_;
};

}  // namespace dira::log
