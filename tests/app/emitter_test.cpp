// The state emitter against a main loop that is busy: snapshots that come faster than the main
// thread runs wait as one refresh of the newest, never as a queue of refreshes. No display: the
// shell's core stands alone with a tray of the test's own, and the test thread plays the main
// loop by running what was posted to it only when it chooses to.
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/src/emitter.hpp"
#include "app/src/tray.hpp"
#include "platform/async/runtime.hpp"
#include "shell/core.hpp"

namespace dira::app {
namespace {

using namespace std::chrono_literals;

// What the tray was told, refresh by refresh (each refresh ends with the tooltip).
class RecordingTray final : public shell::Tray {
 public:
  std::expected<void, std::string> set_menu(shell::Menu menu) override {
    std::lock_guard lock(mutex);
    menus.push_back(std::move(menu));
    return {};
  }
  std::expected<void, std::string> set_title(std::optional<std::string>) override { return {}; }
  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    std::lock_guard lock(mutex);
    tooltips.push_back(std::move(tooltip));
    return {};
  }

  std::mutex mutex;
  std::vector<shell::Menu> menus;
  std::vector<std::string> tooltips;
};

core::StateSnapshot farm(int round) {
  core::StateSnapshot s;
  s.dira = core::DiraState::Linked;
  s.connection = core::ConnectionState::Online;
  s.account = core::Account{"Ada"};
  for (int i = 0; i < 500; ++i) {
    s.printers.push_back(core::PrinterView{.id = fmt::format("p{}", i),
                                           .name = fmt::format("Printer {:03}", i),
                                           .kind = core::PrinterKind::Moonraker,
                                           .state = core::PrinterState::Printing,
                                           .progress = round / 1000.0,
                                           .time_left_seconds = 3600});
  }
  return s;
}

// Everything posted to the main loop so far, and what that posts in turn.
void run_main_loop_dry() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class Emitter : public ::testing::Test {
 protected:
  void SetUp() override {
    app.core()->trays["main"] = tray;
    // A listener inside the program hears each event as it is sent, on the emitter's thread,
    // after the snapshot was handed to the tray.
    app.listen(std::string(kStateEvent), [this](const shell::Json& payload) {
      std::lock_guard lock(mutex);
      last_event_progress = payload["printers"][0]["progress"].get<double>();
      ++events;
      changed.notify_all();
    });
    runtime.spawn(state_emitter(app, tx.subscribe(), pace), "state emitter");
  }
  void TearDown() override {
    // A closed channel ends the emitter.
    tx = platform::WatchSender<core::StateSnapshot>(core::StateSnapshot{});
    runtime.stop();
  }

  // Publishes the round and waits until the emitter has carried it, so that every round is one
  // the emitter saw: none is skipped by the channel itself.
  void publish(int round) {
    tx.send(farm(round));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return last_event_progress == round / 1000.0; }))
        << "round " << round << " never reached the emitter";
  }

  // Unpaced, so that every round published one after the other reaches the emitter at once.
  Duration pace = Duration::zero();
  shell::App app{std::make_shared<shell::App::Core>()};
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  platform::WatchSender<core::StateSnapshot> tx{core::StateSnapshot{}};
  platform::Runtime runtime;
  std::mutex mutex;
  std::condition_variable changed;
  double last_event_progress = -1;
  int events = 0;
};

TEST_F(Emitter, SnapshotsPublishedWhileTheMainLoopIsHeldGiveOneRefreshOfTheNewest) {
  for (int round = 1; round <= 300; ++round) publish(round);
  EXPECT_TRUE(tray->tooltips.empty()) << "the main loop has not run yet";

  run_main_loop_dry();
  ASSERT_EQ(tray->tooltips.size(), 1U) << "one refresh for 300 snapshots";
  EXPECT_EQ(tray->tooltips[0], "Printer 000: printing 30%, 1 h left");
  ASSERT_EQ(tray->menus.size(), 1U);
  const auto& line = std::get<shell::MenuItem>(tray->menus[0][2]);
  EXPECT_EQ(line.label, "Printer 000: printing 30%, 1 h left");

  // The next burst waits as one refresh again, and `schedule_tray_refresh` joins it rather than
  // adding another.
  for (int round = 301; round <= 400; ++round) publish(round);
  schedule_tray_refresh(app);
  run_main_loop_dry();
  ASSERT_EQ(tray->tooltips.size(), 2U);
  EXPECT_EQ(tray->tooltips[1], "Printer 000: printing 40%, 1 h left");
}

TEST_F(Emitter, ASnapshotAfterTheLastRefreshIsShownToo) {
  publish(1);
  run_main_loop_dry();
  publish(2);
  run_main_loop_dry();
  ASSERT_EQ(tray->tooltips.size(), 2U);
  EXPECT_EQ(tray->tooltips[1], "Printer 000: printing 0%, 1 h left");
}

class PacedEmitter : public Emitter {
 protected:
  PacedEmitter() { pace = 1s; }
};

// A burst of snapshots goes out as its first and then, once the pace has passed, its newest.
TEST_F(PacedEmitter, ABurstIsShownAsItsFirstAndItsNewest) {
  // 80 ms of snapshots, each of which an unpaced emitter would carry.
  for (int round = 1; round <= 40; ++round) {
    tx.send(farm(round));
    std::this_thread::sleep_for(2ms);
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return last_event_progress == 40 / 1000.0; }));
  EXPECT_LE(events, 2) << "a burst of 40 within the pace";
  lock.unlock();
  run_main_loop_dry();
  ASSERT_FALSE(tray->tooltips.empty());
  EXPECT_LE(tray->tooltips.size(), 2U);
  EXPECT_EQ(tray->tooltips.back(), "Printer 000: printing 4%, 1 h left");
}

}  // namespace
}  // namespace dira::app
