/*
 * Wakes tasks parked on the signal or stores a permit when none is parked; testing and parking
 * happen under one lock, so no wake-up can slip in between them.
 */
#include "platform/async/wake_signal.hpp"

namespace dira::platform {

void WakeSignal::notify() {
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters = waiters_.take_all();
    if (waiters.empty()) permit_ = true;
  }
  detail::wake_all(waiters);
}

Task<> WakeSignal::wait() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    waiter = waiters_.park(ex);
  }
  co_await waiter->wait();
}

}  // namespace dira::platform
