/*
 * Exercises the coroutine runtime and the helpers that race a task against a timer or a
 * cancellation token. Each case builds its own Runtime, and most drive a coroutine to its result
 * with block_on. Cases that must act while a task is still running start it with co_spawn or
 * spawn, and meet it again through a future, a log capture or an atomic flag. Work that does not
 * end by itself comes from forever(), whose Probe reports through an outside flag that the
 * coroutine's frame is gone.
 */
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "platform/async/select.hpp"
#include "platform/async/wake_signal.hpp"
#include "platform/log/capture.hpp"

namespace dira::platform {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheRuntime) {
  Runtime rt;
  auto result = rt.block_on([]() -> Task<std::pair<bool, int>> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // Capturing by reference works here because the frame that holds worker stays suspended at
    // this co_await until the blocking call has given its result.
    int v = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return 7;
    });
    co_return std::pair{worker != caller, v};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 7);
}

TEST(Runtime, BlockingWorkPassesItsExceptionBack) {
  Runtime rt;
  // The return type has to be written out: a body that only throws would be deduced as void, not
  // int.
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
}

// The probe records that a coroutine frame was destroyed, which is how a cancelled loser of a
// race shows that it really stopped.
struct Probe {
  std::atomic<bool>* destroyed;
  ~Probe() { destroyed->store(true); }
};

Task<int> forever(std::atomic<bool>* destroyed, std::promise<void>* started = nullptr) {
  Probe probe{destroyed};
  if (started) started->set_value();
  // The signal is local to this frame, so nobody can notify it and the co_return below is not
  // reached. A caller has to stop the task from outside.
  WakeSignal never;
  co_await never.wait();
  co_return 1;
}

Task<int> quick() {
  co_return 5;
}

TEST(Select, RaceGivesTheValueWhenTheWorkWins) {
  Runtime rt;
  CancellationToken token;
  auto got = rt.block_on(race(quick(), 10s, token));
  // Index 0 is the work's own value. The assertion comes first because std::get<0> throws when
  // another alternative is held.
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), 5);
  EXPECT_EQ(rt.block_on(unless_cancelled(quick(), token)), std::optional<int>(5));
  EXPECT_EQ(rt.block_on(with_timeout(quick(), 10s)), std::optional<int>(5));
}

TEST(Select, TimerWinsAndTheWorkIsStopped) {
  Runtime rt;
  std::atomic<bool> destroyed{false};
  auto got = rt.block_on(race(forever(&destroyed), 1ms, CancellationToken{}));
  EXPECT_TRUE(std::holds_alternative<TimedOut>(got));
  EXPECT_TRUE(destroyed);
}

TEST(Select, TokenWinsAndTheWorkIsStopped) {
  Runtime rt;
  CancellationToken root;
  // The work watches the child while cancel() is called on the root, so the cancellation also has
  // to travel from parent to child.
  auto token = root.child();
  std::atomic<bool> destroyed{false};
  std::promise<void> started;
  auto pending = asio::co_spawn(
      rt.executor(), unless_cancelled(forever(&destroyed, &started), token), asio::use_future);
  // Waits until forever() has built its Probe. A cancellation that came before that could end the
  // work with no Probe to set the flag.
  started.get_future().get();
  std::thread([&] { root.cancel(); }).join();
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_TRUE(destroyed);

  std::atomic<bool> destroyed_race{false};
  // The token was cancelled above, so this race starts with its outcome settled; the timer of an
  // hour cannot be what ends it.
  auto got = rt.block_on(race(forever(&destroyed_race), 1h, token));
  EXPECT_TRUE(std::holds_alternative<Cancelled>(got));
}

TEST(Select, SleepEndsEarlyOnCancellation) {
  Runtime rt;
  CancellationToken token;
  EXPECT_TRUE(rt.block_on(sleep_for(1ms, token)));
  // The cancellation may come before or after this sleep has begun, and the result must be false
  // in both cases.
  auto sleeping = asio::co_spawn(rt.executor(), sleep_for(1h, token), asio::use_future);
  token.cancel();
  EXPECT_FALSE(sleeping.get());
}

TEST(Select, VoidWorkReportsDone) {
  Runtime rt;
  auto done = rt.block_on(with_timeout(sleep_for(1ms), 10s));
  EXPECT_EQ(done, std::optional<Done>(Done{}));
}

}  // namespace
}  // namespace dira::platform

namespace dira::platform {
namespace {

Task<> fails() {
  co_await sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("boom");
}

TEST(Runtime, ATaskNobodyAwaitsHasItsFailureLogged) {
  // Declared before the runtime and so destroyed after it, which keeps the capture in place for
  // the runtime's whole life.
  log::ScopedCapture capture;
  Runtime rt;
  rt.spawn(fails(), "report loop");
  // Give the task time to fail; the deadline is only a guard against a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!capture.contains(log::Level::error, "dira_platform::async",
                           "task report loop failed: boom") &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(
      capture.contains(log::Level::error, "dira_platform::async", "task report loop failed: boom"));
}

}  // namespace
}  // namespace dira::platform

namespace dira::platform {
namespace {

TEST(Runtime, TasksFindTheirRuntimeFromAnyFunctionTheyCall) {
  Runtime rt;
  EXPECT_FALSE(current_executor().has_value());
  const bool inside =
      rt.block_on([]() -> Task<bool> { co_return current_executor().has_value(); }());
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace dira::platform

namespace dira::platform {
namespace {

Task<std::variant<int, std::string>> a_variant() {
  co_return std::string("text");
}

TEST(Select, AnOperationWhoseResultIsAVariantKeepsItWhole) {
  Runtime rt;
  auto got = rt.block_on(unless_cancelled(a_variant(), CancellationToken{}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<std::string>(*got), "text");
  auto timed = rt.block_on(with_timeout(a_variant(), std::chrono::seconds(10)));
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(std::get<std::string>(*timed), "text");
  auto raced = rt.block_on(race(a_variant(), std::chrono::seconds(10), CancellationToken{}));
  ASSERT_EQ(raced.index(), 0u);
  // The outer get picks the work's slot in the race, the inner one the string in the work's own
  // variant.
  EXPECT_EQ(std::get<std::string>(std::get<0>(raced)), "text");
}

}  // namespace
}  // namespace dira::platform

namespace dira::platform {
namespace {

TEST(Runtime, BlockingWorkMayOwnWhatItCaptures) {
  Runtime rt;
  auto body = []() -> Task<std::size_t> {
    std::string owned(1000, 'x');
    auto shared = std::make_shared<int>(7);
    // The job owns copies, so it needs nothing from the frame: 1000 characters plus the shared 7
    // give 1007.
    auto job = [owned, shared] { return owned.size() + static_cast<std::size_t>(*shared); };
    co_return co_await run_blocking(std::move(job));
  };
  EXPECT_EQ(rt.block_on(body()), 1007u);
}

}  // namespace
}  // namespace dira::platform

namespace dira::platform {
namespace {

// A task that is already on its way out when the runtime stops gets to finish, so that nothing it
// still touches from another thread is torn down under it; one that would wait forever is dropped
// once the grace period has passed.
TEST(Runtime, StopLetsEndingTasksFinishAndDropsStuckOnes) {
  std::atomic<bool> finished{false};
  {
    Runtime rt(Runtime::Options{.shutdown_grace = std::chrono::seconds(30)});
    // The flag is a parameter, so the reference is kept in the coroutine's frame; a capture would
    // live in the lambda object instead.
    auto ending = [](std::atomic<bool>& flag) -> Task<> {
      co_await sleep_for(std::chrono::milliseconds(20), CancellationToken());
      flag = true;
    };
    rt.spawn(ending(finished), "ending");
    // The task needs 20 ms and the grace period is 30 s, so stop() has to wait for it; the flag is
    // read right after.
    rt.stop();
    EXPECT_TRUE(finished);
  }
  Runtime rt(Runtime::Options{.shutdown_grace = std::chrono::milliseconds(20)});
  auto stuck = []() -> Task<> {
    const CancellationToken never;
    co_await never.cancelled();
  };
  rt.spawn(stuck(), "stuck");
  // Nothing cancels the token, so the task cannot end by itself. The case passes when stop()
  // returns.
  rt.stop();
}

}  // namespace
}  // namespace dira::platform
