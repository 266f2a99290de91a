// The broadcast channel: every receiver gets every item sent after it subscribed, up to a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async/waiters.hpp"

namespace dira::platform {

// The receiver fell so far behind that items it never saw were dropped; it goes on with the
// oldest item still kept.
struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The sender is gone and the receiver has seen everything.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;         // the newest `capacity` items
  std::uint64_t next_seq = 0;  // sequence number the next item will get
  std::size_t receivers = 0;
  bool closed = false;
  WaiterList waiters;

  std::uint64_t oldest_seq() const { return next_seq - items.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) noexcept = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      waiters = state_->waiters.take_all();
    }
    detail::wake_all(waiters);
  }

  // Sends to every current receiver. With no receiver the item is dropped and false comes back;
  // senders may ignore that.
  bool send(T item) {
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->items.push_back(std::move(item));
      if (state_->items.size() > state_->capacity) state_->items.pop_front();
      ++state_->next_seq;
      waiters = state_->waiters.take_all();
    }
    detail::wake_all(waiters);
    return true;
  }

  // A receiver of the items sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next item; `Lagged` once when items were dropped before this receiver saw them; `Closed`
  // when the sender is gone and nothing is left.
  Task<Received<T>> recv() {
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (auto got = take_locked(*state)) co_return std::move(*got);
        waiter = state->waiters.park(ex);
      }
      co_await waiter->wait();
    }
  }

  // The same without waiting: nothing when no item is there yet.
  std::optional<Received<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::optional<Received<T>> take_locked(detail::BroadcastState<T>& state) {
    const auto oldest = state.oldest_seq();
    if (next_ < oldest) {
      const auto missed = oldest - next_;
      next_ = oldest;
      return Received<T>(Lagged{missed});
    }
    if (next_ < state.next_seq) {
      return Received<T>(std::in_place_index<0>, state.items[next_++ - oldest]);
    }
    if (state.closed) return Received<T>(Closed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

}  // namespace dira::platform
