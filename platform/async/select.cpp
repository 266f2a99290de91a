/*
 * Timed waits for coroutines; the token form races the plain sleep against the token, and an
 * already cancelled token gives false without starting a timer.
 */
#include "platform/async/select.hpp"

namespace dira::platform {

Task<> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> sleep_for(Duration d, CancellationToken token) {
  auto won = co_await unless_cancelled(sleep_for(d), std::move(token));
  co_return won.has_value();
}

Task<bool> sleep_for_token(Duration d, CancellationToken token) {
  return sleep_for(d, std::move(token));
}

}  // namespace dira::platform
