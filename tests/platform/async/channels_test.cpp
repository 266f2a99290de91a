/*
 * Checks three ways to hand values from producers to consumers. A watch channel keeps just the
 * newest value, a broadcast channel keeps a bounded run of items for its receivers, and a latest
 * slot holds one value and tells the producer when a consumer has to be started. Receivers are
 * awaited on a Runtime, while plain threads send, so that wakes cross threads. Closing is tested
 * by destroying the sender while its receiver lives on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/async/broadcast.hpp"
#include "platform/async/latest_slot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/watch.hpp"

namespace dira::platform {
namespace {

using namespace std::chrono_literals;

// Long enough that a wrongly woken wait would show, short enough to keep the suite quick.
constexpr auto kQuiet = 30ms;

TEST(Watch, NewReceiverCountsTheCurrentValueAsSeen) {
  Runtime rt;
  WatchSender<int> tx(1);
  tx.send(2);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  // An empty result means that the timer won, so changed() was still waiting after 30 ms.
  EXPECT_FALSE(rt.block_on(with_timeout(rx.changed(), kQuiet)).has_value());
}

TEST(Watch, ReceiverSeesOnlyTheNewestValueNeverAQueue) {
  Runtime rt;
  WatchSender<std::string> tx("a");
  auto rx = tx.subscribe();
  tx.send("b");
  tx.send("c");
  tx.send("d");
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), "d");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rt.block_on(with_timeout(rx.changed(), kQuiet)).has_value());
}

TEST(Watch, ModifyThatChangesNothingWakesNobody) {
  Runtime rt;
  WatchSender<int> tx(5);
  auto rx = tx.subscribe();
  // The callback's result says whether it changed the value. With 5 stored, the left side of && is
  // false, so nothing is assigned and false comes back.
  EXPECT_FALSE(tx.modify([](int& v) { return v != 5 && (v = 5, true); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.modify([](int& v) { return v = 6, true; }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), 6);
}

TEST(Watch, WaitingReceiverWakesOnSendFromAnotherThread) {
  Runtime rt;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  auto pending = asio::co_spawn(rt.executor(), rx.changed(), asio::use_future);
  // The send may come before the spawned wait has started. The wait must end either way, because
  // the receiver subscribed before the send.
  std::thread([&] { tx.send(42); }).join();
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(rx.borrow_and_update(), 42);
}

TEST(Watch, ClosedWhenTheSenderGoesAwayAfterTheLastValueIsSeen) {
  Runtime rt;
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  auto waiting = asio::co_spawn(rt.executor(), rx.changed(), asio::use_future);
  tx->send(1);
  EXPECT_TRUE(waiting.get());
  tx->send(2);
  tx.reset();
  // The value sent before closing is still delivered; then the channel reads as closed.
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST(Watch, ManyWritersAndReadersEndOnTheLastValue) {
  Runtime rt;
  WatchSender<int> tx(0);
  constexpr int kLast = 2000;
  std::vector<std::future<int>> readers;
  for (int r = 0; r < 4; ++r) {
    auto rx = tx.subscribe();
    // The receiver is passed as a parameter, not captured: the coroutine keeps its parameters,
    // while the lambda object is gone after this statement.
    readers.push_back(asio::co_spawn(
        rt.executor(),
        [](WatchReceiver<int> rx) -> Task<int> {
          int last = 0;
          // A reader may skip values in between, but it ends only on kLast or on a closed channel,
          // so a lost final wake would hang the test.
          while (last != kLast) {
            const bool open = co_await rx.changed();
            if (!open) break;
            last = rx.borrow_and_update();
          }
          co_return last;
        }(std::move(rx)),
        asio::use_future));
  }
  std::vector<std::thread> writers;
  std::atomic<int> next{1};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      // Each number from 1 to 2000 goes to exactly one writer, and a writer stops when it draws a
      // larger one.
      for (int v; (v = next.fetch_add(1)) <= kLast;) {
        // Writers can arrive out of order. If 7 is stored when the writer holding 5 gets its turn,
        // 5 > 7 fails and 7 stays, so the value only grows and kLast is never overwritten.
        tx.modify([v](int& cur) { return v > cur && (cur = v, true); });
      }
    });
  }
  for (auto& w : writers) w.join();
  for (auto& r : readers) EXPECT_EQ(r.get(), kLast);
}

template <class T>
T value_of(const Received<T>& got) {
  // The item is the first alternative; std::get throws if the receiver got Lagged or Closed
  // instead, which fails the calling test.
  return std::get<0>(got);
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrder) {
  Runtime rt;
  BroadcastSender<int> tx(32);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(value_of(rt.block_on(a.recv())), i);
    EXPECT_EQ(value_of(rt.block_on(b.recv())), i);
  }
  EXPECT_FALSE(a.try_recv().has_value());
}

TEST(Broadcast, SendingWithoutReceiversDropsTheItem) {
  Runtime rt;
  BroadcastSender<int> tx(32);
  EXPECT_FALSE(tx.send(1));
  {
    auto gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  // The scope above destroyed the only receiver, so the sender is back to having none.
  EXPECT_FALSE(tx.send(2));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(value_of(rt.block_on(late.recv())), 3);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGoesOn) {
  Runtime rt;
  BroadcastSender<int> tx(32);
  auto rx = tx.subscribe();
  for (int i = 0; i < 40; ++i) tx.send(i);
  // Of 40 items the channel keeps the newest 32, so 0 to 7 are lost: 40 - 32 = 8, and reading goes
  // on at 8.
  EXPECT_EQ(std::get<Lagged>(rt.block_on(rx.recv())), Lagged{8});
  for (int i = 8; i < 40; ++i) EXPECT_EQ(value_of(rt.block_on(rx.recv())), i);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, ClosedAfterTheSenderGoesAndTheRestIsRead) {
  Runtime rt;
  auto tx = std::make_unique<BroadcastSender<std::string>>(32);
  auto rx = tx->subscribe();
  auto waiting = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
  std::thread([&] { tx->send("hello"); }).join();
  EXPECT_EQ(value_of(waiting.get()), "hello");
  tx->send("last");
  tx.reset();
  EXPECT_EQ(value_of(rt.block_on(rx.recv())), "last");
  EXPECT_TRUE(std::holds_alternative<Closed>(rt.block_on(rx.recv())));
}

TEST(Broadcast, ConcurrentSendersLoseNothingWithinCapacity) {
  Runtime rt;
  // The 4 * 200 = 800 items fit into 1024, so the receiver can't lag however late it reads.
  BroadcastSender<int> tx(1024);
  auto rx = tx.subscribe();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      // The item carries its sender and index: 2003 is item 3 of sender 2, as 2003 / 1000 = 2 and
      // 2003 % 1000 = 3.
      for (int i = 0; i < 200; ++i) tx.send(s * 1000 + i);
    });
  }
  std::vector<int> last(4, -1);
  // A sender has only 200 indexes and they must keep rising, so 800 reads that pass mean each item
  // came exactly once.
  for (int n = 0; n < 800; ++n) {
    int v = value_of(rt.block_on(rx.recv()));
    int s = v / 1000;
    EXPECT_GT(v % 1000, last[s]);  // each sender's items stay in its order
    last[s] = v % 1000;
  }
  for (auto& t : senders) t.join();
}

TEST(LatestSlot, AConsumerBehindItsProducersRunsOneTurnAtATimeAndEndsOnTheNewest) {
  LatestSlot<int> slot;
  std::mutex mutex;
  std::condition_variable wake;
  int started = 0;  // turns asked for by a `put`; never more than one at a time
  int turns = 0;
  int last = -1;
  std::atomic<bool> done{false};
  // The consumer's thread: it starts a run when a `put` asks for one, then takes turns until a
  // turn finds nothing, as a main loop would with the turns posted to it.
  std::thread consumer([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return started > 0 || done; });
        // Leaving depends on the count, not on done, so a run asked for just before the end is
        // still served.
        if (started == 0) return;
        EXPECT_EQ(started, 1);
      }
      while (auto value = slot.take()) {
        ++turns;
        last = *value;
        std::this_thread::sleep_for(100us);  // slower than the producer
      }
      std::lock_guard lock(mutex);
      // A put can ask for the next run after the empty take but before this line. The count is
      // then 2 for a moment and drops to 1, so the request survives; setting it to 0 would lose
      // it.
      --started;
    }
  });
  std::thread producer([&] {
    for (int i = 0; i <= 5000; ++i) {
      if (slot.put(i)) {
        std::lock_guard lock(mutex);
        ++started;
        wake.notify_one();
      }
    }
  });
  producer.join();
  {
    std::unique_lock lock(mutex);
    // Set under the mutex although it is atomic; otherwise it could change between the consumer's
    // check and its sleep, and the notification would be missed.
    done = true;
    wake.notify_one();
  }
  consumer.join();
  EXPECT_EQ(last, 5000);
  // The producer doesn't wait for the slower consumer, so many of the 5001 values are replaced
  // before a turn takes them.
  EXPECT_LT(turns, 5000);
  EXPECT_FALSE(slot.take().has_value());
}

}  // namespace
}  // namespace dira::platform
