// The latest-value channel: one value with a version; receivers see only the newest value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/async/waiters.hpp"

namespace dira::platform {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaiterList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// The sending side. Exactly one exists per channel; when it goes away the channel is closed and
// every waiting receiver wakes to find it so.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers.
  void send(T value) {
    modify([&](T& current) {
      current = std::move(value);
      return true;
    });
  }

  // Lets `change` edit the value in place under the write lock; only when it returns true does the
  // version move on and the receivers wake. Gives what `change` returned.
  template <class F>
  bool modify(F&& change) {
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::unique_lock lock(state_->mutex);
      if (!change(state_->value)) return false;
      ++state_->version;
      waiters = state_->waiters.take_all();
    }
    detail::wake_all(waiters);
    return true;
  }

  // A copy of the current value, taken under the read lock.
  [[nodiscard]] T borrow() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  // A new receiver; it counts the value current now as seen.
  [[nodiscard]] WatchReceiver<T> subscribe() const {
    std::shared_lock lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::unique_lock lock(state_->mutex);
      state_->closed = true;
      waiters = state_->waiters.take_all();
    }
    detail::wake_all(waiters);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // A copy of the newest value; does not mark it seen.
  [[nodiscard]] T borrow() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  // A copy of the newest value, marked seen.
  [[nodiscard]] T borrow_and_update() {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value newer than the last one seen is there.
  [[nodiscard]] bool has_changed() const {
    std::shared_lock lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks it seen: true. False once the sender
  // is gone and nothing new remains. Values sent meanwhile are not queued: only the newest counts.
  Task<bool> changed() {
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::unique_lock lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
        waiter = state->waiters.park(ex);
      }
      co_await waiter->wait();
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

}  // namespace dira::platform
