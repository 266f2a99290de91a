#include "platform/async/wake_signal.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"

namespace dira::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kQuiet = 30ms;

TEST(WakeSignal, WakeUpWithNobodyWaitingIsStoredOnce) {
  Runtime rt;
  WakeSignal signal;
  signal.notify();
  signal.notify();
  signal.notify();
  EXPECT_TRUE(rt.block_on(with_timeout(signal.wait(), 10s)).has_value());
  // Only one permit was kept.
  EXPECT_FALSE(rt.block_on(with_timeout(signal.wait(), kQuiet)).has_value());
}

TEST(WakeSignal, WakeUpWhileWaitingWakesTheWaiterAndStoresNothing) {
  Runtime rt;
  WakeSignal signal;
  std::promise<void> parked;
  // A capturing coroutine lambda must outlive its coroutine, so it is a named object here.
  auto body = [&]() -> Task<> {
    // A short timed wait first proves the waiter is parked before the wake-up comes.
    co_await with_timeout(signal.wait(), 1ms);
    parked.set_value();
    co_await signal.wait();
  };
  auto waiting = asio::co_spawn(rt.executor(), body(), asio::use_future);
  parked.get_future().get();
  // The waiter may or may not have parked again yet; either way it must wake.
  std::thread([&] { signal.notify(); }).join();
  waiting.get();
  EXPECT_FALSE(rt.block_on(with_timeout(signal.wait(), kQuiet)).has_value());
}

TEST(WakeSignal, ALoopWokenFromManyThreadsSeesTheLastWakeUp) {
  Runtime rt;
  WakeSignal signal;
  std::atomic<int> produced{0};
  auto body = [&]() -> Task<int> {
    int rounds = 0;
    while (produced.load() < 4000) {
      co_await signal.wait();
      ++rounds;
    }
    co_return rounds;
  };
  auto loop = asio::co_spawn(rt.executor(), body(), asio::use_future);
  std::vector<std::thread> wakers;
  for (int w = 0; w < 4; ++w) {
    wakers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        produced.fetch_add(1);
        signal.notify();
      }
    });
  }
  for (auto& w : wakers) w.join();
  // Every wake-up after the last increment reaches the loop, so it cannot sleep forever.
  EXPECT_GE(loop.get(), 1);
}

}  // namespace
}  // namespace dira::platform
