// For tests of any module: catches the log events of a scope in memory, in place of the
// process-wide logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace dira::log {

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// While it lives, every event the filter passes is kept here and goes nowhere else; on
// destruction the previous destination (an outer capture or the installed logger) is back.
// Captures nest; they are meant to be made and destroyed on one thread, while any thread logs.
class ScopedCapture {
 public:
  // Everything, at every level.
  ScopedCapture();
  explicit ScopedCapture(Filter filter);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<Record> records() const;
  // Whether an event with exactly this level, target and message was caught.
  [[nodiscard]] bool contains(Level level, std::string_view target, std::string_view message) const;

 private:
  class Store;
  std::shared_ptr<Store> store_;
  std::shared_ptr<detail::Route> previous_;
};

}  // namespace dira::log
