// One update check cycle: what it asks the update service, and where a downloaded update goes.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/src/updates.hpp"
#include "platform/log/capture.hpp"
#include "shell/core.hpp"
#include "shell/services.hpp"
#include "tests/fakes/raw_server.hpp"

namespace dira::app {
namespace {

// Answers each step of a cycle with a preset result and counts the calls. The results are returned
// as copies of the fields, so one preset serves as many cycles as a test runs, and a test changes
// the outcome by assigning the field between cycles.
class FakeUpdater final : public shell::Updater {
 public:
  // Three outcomes fit in here: an error when the check fails, an empty optional when nothing
  // newer is offered, and an update.
  std::expected<std::optional<shell::Update>, std::string> checked =
      std::optional<shell::Update>(shell::Update{"0.2.0", "0.1.2", "https://t.test/p", "sig", {}});
  std::expected<std::vector<std::uint8_t>, std::string> downloaded =
      std::vector<std::uint8_t>{1, 2};
  // Empty braces make an expected<void> that holds success, so an install fails only after a test
  // has assigned an error.
  std::expected<void, std::string> installed{};
  int checks = 0;
  int downloads = 0;
  int installs = 0;

  Task<std::expected<std::optional<shell::Update>, std::string>> check() override {
    ++checks;
    co_return checked;
  }
  Task<std::expected<std::vector<std::uint8_t>, std::string>> download(
      const shell::Update&) override {
    ++downloads;
    co_return downloaded;
  }
  std::expected<void, std::string> install(const shell::Update&,
                                           std::span<const std::uint8_t> bytes) override {
    ++installs;
    // Tied to the two bytes preset in `downloaded`: a test that presets another size and gets as
    // far as an install fails here.
    EXPECT_EQ(bytes.size(), 2u);
    return installed;
  }
};

class UpdateCycleTest : public ::testing::Test {
 protected:
  UpdateCycleTest() {
    // Reads `updater_error` and `updater` when it is called, not when the fixture is built, so
    // tests can change both between cycles. A non-empty error wins over the updater.
    cycle.make_updater = [this]() -> std::expected<std::shared_ptr<shell::Updater>, std::string> {
      if (!updater_error.empty()) return std::unexpected(updater_error);
      return updater;
    };
    cycle.pending = std::make_shared<PendingUpdate>();
    cycle.notify = [this](const std::string& title, const std::string& body) {
      notices.push_back(title + " / " + body);
    };
    cycle.refresh_tray = [this] { ++refreshes; };
  }

  // `pending` is a shared pointer and the callbacks write to the fixture, so what a cycle leaves
  // behind can be read there once block_on has returned.
  CycleEnd run(shell::BundleType bundle) {
    cycle.bundle = bundle;
    return runtime.block_on(run_update_cycle(cycle));
  }

  // Declared first and therefore destroyed last, after the updater and the cycle that its
  // coroutines work with.
  platform::Runtime runtime;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::string updater_error;
  UpdateCycle cycle;
  std::vector<std::string> notices;
  int refreshes = 0;
};

TEST_F(UpdateCycleTest, PackagedUpdateWaitsForTheUserAndLaterCyclesSkipTheFeed) {
  for (auto bundle : {shell::BundleType::Deb, shell::BundleType::Rpm}) {
    // Without this reset the Rpm round would find the update kept by the Deb round and skip the
    // feed, as the end of this test shows, and no second notice would come.
    cycle.pending->content.reset();
    notices.clear();
    log::ScopedCapture capture;
    EXPECT_EQ(run(bundle), CycleEnd::Continue);
    ASSERT_TRUE(cycle.pending->content);
    EXPECT_EQ(cycle.pending->content->update.version, "0.2.0");
    EXPECT_EQ(cycle.pending->content->bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(notices, std::vector<std::string>{
                           "Tillerform Dira update ready / Choose Install update in the menu to "
                           "get version 0.2.0."});
    EXPECT_TRUE(capture.contains(log::Level::info, kAppTarget, "downloaded update 0.2.0"));
  }
  // The counters run on through both rounds, so this is one refresh for each bundle kind. Neither
  // kind installs by itself.
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(updater->installs, 0);

  // `pending` still holds the update from the Rpm round. The next cycle therefore ends without
  // calling check(), and the count stays where it was.
  const int checks = updater->checks;
  EXPECT_EQ(run(shell::BundleType::Deb), CycleEnd::Continue);
  EXPECT_EQ(updater->checks, checks);
}

TEST_F(UpdateCycleTest, OtherKindsInstallAtOnce) {
  // An update installed at once never goes into `pending`, so the second cycle below is not cut
  // short and reaches the install again.
  EXPECT_EQ(run(shell::BundleType::AppImage), CycleEnd::Installed);
  EXPECT_EQ(updater->installs, 1);
  EXPECT_FALSE(cycle.pending->content);
  EXPECT_TRUE(notices.empty());

  // A failed install at this point is logged and the cycle ends with Continue. The update is not
  // kept either, which leaves the next cycle free to ask the feed again.
  updater->installed = std::unexpected(std::string("read-only file"));
  log::ScopedCapture capture;
  EXPECT_EQ(run(shell::BundleType::Unknown), CycleEnd::Continue);
  EXPECT_TRUE(capture.contains(log::Level::warn, kAppTarget, "update install: read-only file"));
  EXPECT_FALSE(cycle.pending->content);
}

TEST_F(UpdateCycleTest, FailuresAreLoggedAndNothingIsKept) {
  {
    updater_error = "bad key";
    log::ScopedCapture capture;
    EXPECT_EQ(run(shell::BundleType::Deb), CycleEnd::Continue);
    EXPECT_TRUE(capture.contains(log::Level::info, kAppTarget, "updater: bad key"));
    // Left set, this error would end the following cycles at the factory, before the check and
    // download results they preset are looked at.
    updater_error.clear();
  }
  {
    updater->checked = std::unexpected(std::string("offline"));
    log::ScopedCapture capture;
    EXPECT_EQ(run(shell::BundleType::Deb), CycleEnd::Continue);
    EXPECT_TRUE(capture.contains(log::Level::info, kAppTarget, "update check: offline"));
  }
  {
    // The feed answered 204 or offered nothing newer: nothing at all is logged.
    updater->checked = std::optional<shell::Update>();
    log::ScopedCapture capture;
    EXPECT_EQ(run(shell::BundleType::Deb), CycleEnd::Continue);
    EXPECT_TRUE(capture.records().empty());
    // Still zero over all three cycles so far: the first had no updater, the second no answer, the
    // third no update.
    EXPECT_EQ(updater->downloads, 0);
  }
  {
    updater->checked = std::optional<shell::Update>(shell::Update{"0.3.0", "0.1.2", "u", "s", {}});
    updater->downloaded = std::unexpected(std::string("signature mismatch"));
    log::ScopedCapture capture;
    // AppImage is a kind that installs at once, so the zero installs below show that a failed
    // download stops the cycle before that step.
    EXPECT_EQ(run(shell::BundleType::AppImage), CycleEnd::Continue);
    EXPECT_TRUE(
        capture.contains(log::Level::info, kAppTarget, "update download: signature mismatch"));
  }
  EXPECT_FALSE(cycle.pending->content);
  EXPECT_EQ(updater->installs, 0);
  EXPECT_TRUE(notices.empty());
}

// The install that the tray's "Install update" starts on its own thread: a failed install puts
// the update back, so that the item offers it again.
TEST(InstallPendingUpdate, AFailedInstallPutsTheUpdateBack) {
  auto core = std::make_shared<shell::App::Core>();
  shell::App app(core);
  auto pending = std::make_shared<PendingUpdate>();
  // The install finds the update's place through the app's managed state, while the test keeps its
  // own pointer to the same object.
  app.manage(pending);
  const DownloadedUpdate update{shell::Update{"0.2.0", "0.1.2", "u", "s", {}}, {1, 2, 3}};

  struct Case {
    bool registered;
    std::string warning;
  };
  // Each text is compared as a prefix. The first pins the whole reason, the second only that an
  // install was tried and failed, whatever reason follows.
  const Case cases[] = {
      {false, "update install: no updater is registered"},
      // A build without a package kind has nothing it could install.
      {true, "update install: "},
  };
  for (const auto& c : cases) {
    core->updater_registered = c.registered;
    // Emptied before each case, so an update found afterwards can only have been put there by the
    // call. The checks follow directly, which needs install_pending_update to do its work before
    // it returns.
    pending->content.reset();
    log::ScopedCapture capture;
    install_pending_update(app, update);
    ASSERT_TRUE(pending->content) << c.warning;
    EXPECT_EQ(pending->content->update.version, "0.2.0");
    EXPECT_EQ(pending->content->bytes, update.bytes);
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, log::Level::warn);
    EXPECT_TRUE(capture.records()[0].message.starts_with(c.warning))
        << capture.records()[0].message;
  }
}

// With the real update service against a feed that takes the request and never answers: each
// cycle ends within the feed's limit, so the checker goes on to its next cycle.
TEST(UpdateChecker, AFeedThatNeverAnswersDoesNotHoldTheCycles) {
  fakes::RawServer feed(fakes::RawServer::silent());
  UpdateCycle cycle;
  cycle.make_updater = [&feed] {
    return shell::make_updater(
        shell::UpdaterConfig{.endpoints = {feed.base_url() + "/dira/latest.json"},
                             .public_key = std::string(kUpdatePublicKey),
                             .insecure_transport = true,
                             .feed_timeout = std::chrono::milliseconds(200)},
        "0.1.2", shell::BundleType::Deb, std::nullopt);
  };
  // The bundle and the two callbacks stay unset, since no cycle here gets as far as a downloaded
  // update.
  cycle.pending = std::make_shared<PendingUpdate>();
  platform::Runtime runtime;
  log::ScopedCapture capture;
  // One cycle would show only that the wait ends. The second shows that a new request can follow
  // it, hence two connections at the feed. The 200 ms in the expected log text is the feed_timeout
  // set above, so the two change together.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runtime.block_on(run_update_cycle(cycle)), CycleEnd::Continue);
  }
  EXPECT_EQ(feed.connection_count(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::info, kAppTarget,
                               "update check: the update feed did not answer within 200 ms"));
}

}  // namespace
}  // namespace dira::app
