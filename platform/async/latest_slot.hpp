// A hand-over of values to a consumer slower than its producer, where only the newest value
// matters (what a tray or a page shows): values that wait replace each other, and at most one run
// of the consumer is pending or under way at any time.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace dira::platform {

// The consumer runs in turns: each turn takes the newest value, shows it, and then asks for the
// next turn; a turn that finds nothing ends the runs until the next `put`. So a burst of values
// costs one turn for the newest of them, never one per value, and memory holds one value however
// far the consumer falls behind.
template <class T>
class LatestSlot {
 public:
  // Keeps `value` as the newest, replacing one that waits. True when the consumer was idle: the
  // caller then starts its turn (posts it to the consumer's thread).
  [[nodiscard]] bool put(T value) {
    std::lock_guard lock(mutex_);
    newest_ = std::move(value);
    return !std::exchange(running_, true);
  }

  // The consumer's turn: the newest value, after which the consumer starts its next turn once it
  // has shown it; or nothing, and the consumer is idle again.
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (!newest_) running_ = false;
    return std::exchange(newest_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> newest_;
  bool running_ = false;
};

}  // namespace dira::platform
