#include "platform/async/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/async/waiters.hpp"

namespace dira::platform {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // Children are held weakly: a child nobody holds any more cannot be observed, so it may go.
  std::vector<std::weak_ptr<State>> children;
  detail::WaiterList waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  // Checked under the parent's lock, so a concurrent cancel either sees the child or the child
  // sees the cancel.
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    std::erase_if(state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  // Walk the subtree with an explicit stack: a deep chain of tokens must not exhaust the call
  // stack.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    auto state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.load(std::memory_order_relaxed)) continue;
      state->cancelled.store(true, std::memory_order_release);
      waiters = state->waiters.take_all();
      for (auto& c : state->children) {
        if (auto child = c.lock()) pending.push_back(std::move(child));
      }
      state->children.clear();
    }
    detail::wake_all(waiters);
  }
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

Task<> CancellationToken::cancelled() const {
  auto state = state_;  // keeps the token alive while the coroutine waits
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) co_return;
    waiter = state->waiters.park(ex);
  }
  co_await waiter->wait();
}

}  // namespace dira::platform
