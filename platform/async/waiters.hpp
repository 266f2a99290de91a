// Parking place for coroutines that wait on one of our primitives (tokens, channels, signals).
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/runtime.hpp"

namespace dira::platform::detail {

// One parked coroutine. A channel with room for a single value stands in for the wake-up, so a wake
// that arrives between parking and awaiting is kept, and Asio supplies per-operation cancellation
// (the `||` operators) and the clean-up of waits still pending when the io_context goes away.
class Waiter {
 public:
  explicit Waiter(const Executor& ex) : channel_(ex, 1), gate_(runtime_service(ex).gate) {}

  void wake() {
    std::shared_lock open(gate_->mutex);
    if (!gate_->closed) channel_.try_send(boost::system::error_code{});
  }

  Task<> wait() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::shared_ptr<WakeGate> gate_;
};

// The waiters of one primitive. Not locked itself: the owner's mutex guards it, and the owner wakes
// what `take_all` returned only after letting go of that mutex.
class WaiterList {
 public:
  // Parks a waiter for the coroutine running on `ex`. The coroutine holds the only strong
  // reference, so a waiter whose coroutine was cancelled or destroyed simply expires here.
  std::shared_ptr<Waiter> park(const Executor& ex) {
    std::erase_if(list_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    auto waiter = std::make_shared<Waiter>(ex);
    list_.push_back(waiter);
    return waiter;
  }

  // Removes every waiter still alive and returns them.
  std::vector<std::shared_ptr<Waiter>> take_all() {
    std::vector<std::shared_ptr<Waiter>> live;
    live.reserve(list_.size());
    for (auto& w : list_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    list_.clear();
    return live;
  }

 private:
  std::vector<std::weak_ptr<Waiter>> list_;
};

inline void wake_all(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (const auto& w : waiters) w->wake();
}

}  // namespace dira::platform::detail
