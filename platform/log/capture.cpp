/*
 * Diverts log events into memory for as long as a ScopedCapture lives. Its constructor swaps a
 * Store into the process-wide dispatch and keeps the capture it displaced, which the destructor
 * swaps back, so nested captures must end in reverse order. Logging threads append through
 * Store::write, while records() and contains() work on a copy taken under the same mutex.
 */
#include "platform/log/capture.hpp"

#include <algorithm>
#include <mutex>

#include "platform/log/route.hpp"

namespace dira::log {

class ScopedCapture::Store final : public detail::Route {
 public:
  explicit Store(Filter filter) : filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  std::optional<Level> most_verbose() const noexcept override { return filter_.most_verbose(); }

  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) noexcept override {
    if (!enabled(level, target)) return;
    try {
      // The views are good only during the call, so their text is copied, and before locking, so
      // that other threads wait just for the append.
      Record record{level, std::string(target), std::string(message), {}};
      for (const auto& field : fields) record.fields.emplace_back(field.key, field.value);
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    } catch (...) {
      // Out of memory in a test: the record is lost, as a line would be.
    }
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

ScopedCapture::ScopedCapture() : ScopedCapture(*Filter::parse("trace")) {}

// store_ is declared before previous_, so the Store exists by the time it is swapped in.
ScopedCapture::ScopedCapture(Filter filter)
    : store_(std::make_shared<Store>(std::move(filter))), previous_(detail::swap_capture(store_)) {}

ScopedCapture::~ScopedCapture() {
  detail::swap_capture(std::move(previous_));
}

std::vector<Record> ScopedCapture::records() const {
  return store_->records();
}

bool ScopedCapture::contains(Level level, std::string_view target, std::string_view message) const {
  auto all = records();
  return std::any_of(all.begin(), all.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

}  // namespace dira::log
