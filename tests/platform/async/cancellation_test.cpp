/*
 * Checks how cancellation spreads through a tree of tokens and how coroutines that wait on a token
 * are woken. The first cases only create, copy and cancel tokens, then read their state. The later
 * ones run waits on a Runtime and cancel before the wait starts, from another thread, or after a
 * timer has already ended a wait. A wake that got lost would mostly show as a hang rather than as
 * a failed expectation.
 */
#include "platform/async/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"

namespace dira::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancellingReachesEveryDescendantButNoAncestor) {
  CancellationToken root;
  auto link = root.child();
  auto monitor = link.child();
  auto job = link.child();
  auto other_link = root.child();

  link.cancel();
  EXPECT_TRUE(link.is_cancelled());
  EXPECT_TRUE(monitor.is_cancelled());
  EXPECT_TRUE(job.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(other_link.is_cancelled());

  root.cancel();
  EXPECT_TRUE(other_link.is_cancelled());
}

TEST(CancellationToken, ChildOfACancelledTokenIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  auto child = root.child();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(child.child().is_cancelled());
}

TEST(CancellationToken, CopiesShareOneToken) {
  CancellationToken a;
  CancellationToken b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_EQ(a, b);
  // Equality is about identity, not state: the child of a cancelled token is cancelled too, yet it
  // differs from its parent.
  EXPECT_NE(a, a.child());
}

TEST(CancellationToken, DeepChainCancelsWithoutExhaustingTheStack) {
  CancellationToken root;
  std::vector<CancellationToken> chain{root};
  // A cancel that called itself once per level would need 200000 nested calls here.
  for (int i = 0; i < 200000; ++i) chain.push_back(chain.back().child());
  root.cancel();
  EXPECT_TRUE(chain.back().is_cancelled());
}

TEST(CancellationToken, WaitersWakeWhenAnAncestorIsCancelledFromAnotherThread) {
  Runtime rt;
  CancellationToken root;
  auto child = root.child();
  std::atomic<int> woke{0};
  auto waiter = [&](CancellationToken t) -> Task<> {
    co_await t.cancelled();
    ++woke;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    // Even numbers wait on the root and odd ones on the child, four each. The spawned coroutine
    // may not have run yet when cancel() comes, so waits begun before and after it must both end.
    done.push_back(asio::co_spawn(rt.executor(), waiter(i % 2 ? child : root), asio::use_future));
  }
  std::thread([&] { root.cancel(); }).join();
  // Every waiter has counted itself once its future is ready, so the count is read only after this
  // loop.
  for (auto& f : done) f.get();
  EXPECT_EQ(woke, 8);
}

TEST(CancellationToken, CancelledWaitReturnsAtOnceWhenAlreadyCancelled) {
  Runtime rt;
  CancellationToken t;
  t.cancel();
  rt.block_on(t.cancelled());
  SUCCEED();
}

TEST(CancellationToken, RacingCancelAndChildCreationNeverLosesAChild) {
  // Whatever the interleaving, a child made while its parent is being cancelled ends up cancelled.
  for (int round = 0; round < 200; ++round) {
    CancellationToken root;
    // These start as separate, uncancelled tokens, so the final check passes only for elements
    // that were replaced by cancelled children.
    std::vector<CancellationToken> children(64);
    std::thread maker([&] {
      for (auto& c : children) c = root.child();
    });
    std::thread canceller([&] { root.cancel(); });
    maker.join();
    canceller.join();
    for (auto& c : children) ASSERT_TRUE(c.is_cancelled());
  }
}

TEST(CancellationToken, AWaitCancelledByTheOperatorsLeavesTheTokenUsable) {
  Runtime rt;
  CancellationToken t;
  // The token's wait loses against a short timer; the token is then cancelled and a fresh
  // wait must still see it.
  auto outcome = rt.block_on(with_timeout(t.cancelled(), 1ms));
  EXPECT_FALSE(outcome.has_value());
  t.cancel();
  rt.block_on(t.cancelled());
}

}  // namespace
}  // namespace dira::platform
