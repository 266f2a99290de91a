/*
 * Logs through the free functions and looks at what arrives, mostly by way of ScopedCapture, which
 * receives events while it is in scope and keeps them as records. The tests cover the content of
 * records, the skipped formatting of disabled calls, nested captures, and logging from several
 * threads while captures are read or ended. Installing the real logger cannot be undone within a
 * process, so that test runs in a child process and reads back the lines from a file put in place
 * of standard output.
 */
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/capture.hpp"

namespace {

// Counts how often it is formatted, to show that a disabled call formats nothing.
struct Counted {
  // A pointer, because the formatter gets the value as const and still has to count.
  std::atomic<int>* formatted;
};

}  // namespace

// A specialisation of an fmt template cannot stand inside the unnamed namespace, which is why that
// is closed above and a new one opened below. It must also come before the first call that formats
// a Counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace dira::log {
namespace {

constexpr std::string_view kAgent = "dira_core::agent";

TEST(Log, CaptureKeepsLevelTargetMessageAndFields) {
  ScopedCapture capture;
  std::string id = "mk4-lab";
  trace(kAgent, "polling {}", 3);
  warn_fields(kAgent, {{"printer", id}, {"code", "503"}}, "couldn't reach {}: {}", id, "busy");
  error("dira_core::store", "couldn't save settings: {}", "disk full");

  auto records = capture.records();
  // The records are indexed below, so a wrong number has to end the test.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].level, Level::warn);
  EXPECT_EQ(records[1].target, kAgent);
  EXPECT_EQ(records[1].message, "couldn't reach mk4-lab: busy");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records[1].fields, (Pairs{{"printer", "mk4-lab"}, {"code", "503"}}));

  // contains() wants the exact level, the exact target and the whole message: the parent target
  // dira_core and the shortened text "polling" both fail to match below.
  EXPECT_TRUE(capture.contains(Level::trace, kAgent, "polling 3"));
  EXPECT_TRUE(
      capture.contains(Level::error, "dira_core::store", "couldn't save settings: disk full"));
  EXPECT_FALSE(capture.contains(Level::info, kAgent, "polling 3"));
  EXPECT_FALSE(capture.contains(Level::trace, "dira_core", "polling 3"));
  EXPECT_FALSE(capture.contains(Level::trace, kAgent, "polling"));
}

TEST(Log, DisabledCallsFormatNothing) {
  std::atomic<int> formatted = 0;
  ScopedCapture capture(Filter::defaults());
  debug(kAgent, "{}", Counted{&formatted});
  info(kMdnsBrowserTarget, "{}", Counted{&formatted});
  EXPECT_FALSE(enabled(Level::debug, kAgent));
  EXPECT_FALSE(enabled(Level::info, kMdnsBrowserTarget));
  // Zero shows that the filter is asked before the arguments are formatted, not merely before the
  // record is stored.
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(capture.records().empty());

  // The counterpart: the same argument is formatted once for each call that passes, so the zero
  // above is not due to a counter that never moves.
  info(kAgent, "{}", Counted{&formatted});
  warn(kMdnsBrowserTarget, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST(Log, CapturesNestAndRestoreWhatWasThereBefore) {
  // Nothing is installed in this process, so with no capture events go nowhere.
  EXPECT_FALSE(enabled(Level::error, kAgent));
  {
    ScopedCapture outer;
    info(kAgent, "one");
    {
      // While it lives, the inner capture takes the place of the outer one instead of adding to
      // it: "two" reaches the inner alone, and "one" and "three" the outer alone.
      ScopedCapture inner(*Filter::parse("warn"));
      info(kAgent, "dropped by the inner filter");
      warn(kAgent, "two");
      EXPECT_EQ(inner.records().size(), 1u);
    }
    info(kAgent, "three");
    auto records = outer.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "one");
    EXPECT_EQ(records[1].message, "three");
  }
  EXPECT_FALSE(enabled(Level::error, kAgent));
}

TEST(Log, ManyThreadsLogAtOnce) {
  ScopedCapture capture;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // Keeps the main thread reading records for as long as any writer is at work, so that reads and
  // writes overlap.
  std::atomic<int> done = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; done must be the shared
    // counter.
    threads.emplace_back([t, &done] {
      for (int i = 0; i < kEach; ++i) {
        auto n = std::to_string(i);
        info_fields(kAgent, {{"n", n}}, "thread {} event {}", t, i);
      }
      ++done;
    });
  }
  while (done < kThreads) (void)capture.records();
  // Destroying a jthread joins it, so all 8 * 500 = 4000 events are in before the final read.
  threads.clear();

  auto records = capture.records();
  ASSERT_EQ(records.size(), std::size_t{kThreads * kEach});
  std::set<std::string> seen;
  for (const auto& r : records) {
    seen.insert(r.message);
    ASSERT_EQ(r.fields.size(), 1u);
    // Message and field must come from the same event. The blank in front keeps a field "42" from
    // matching the end of "event 142".
    EXPECT_TRUE(r.message.ends_with(" " + r.fields[0].second)) << r.message;
  }
  // No message occurs twice, which together with the count above means that none was lost.
  EXPECT_EQ(seen.size(), records.size());
}

// A test's capture may end while other threads are still logging; an event already on its way
// must land safely in the capture it was sent to.
TEST(Log, CapturesEndSafelyWhileThreadsLog) {
  ScopedCapture outer;
  std::atomic<bool> stop = false;
  std::jthread logger([&] {
    for (int i = 0; !stop; ++i) info(kAgent, "event {}", i);
  });
  for (int i = 0; i < 200; ++i) {
    // Each capture ends at once, while the logger thread may be in the middle of a call. The
    // filter alternates between "off" and the defaults, so some events are dropped and some are
    // stored.
    ScopedCapture inner(i % 2 ? Filter::defaults() : *Filter::parse("off"));
  }
  // The logger thread loops until it sees this, so it has to come before join(). How many events
  // reached the outer capture depends on timing, hence only their target is checked.
  stop = true;
  logger.join();
  for (const auto& r : outer.records()) EXPECT_EQ(r.target, kAgent);
}

// The process-wide logger can be installed only once, so this runs in a child process.
TEST(LogDeathTest, InstallsOnceAndWritesLinesToStandardOutput) {
  auto run = [] {
    // _Exit ends the child without running exit handlers or destructors; the status 1 is what
    // makes the parent's check fail.
    auto fail = [](const char* why) {
      std::fputs(why, stderr);
      std::_Exit(1);
    };
    if (enabled(Level::error, kAgent)) fail("enabled before install");
    error(kAgent, "before install");

    // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/dira-log-test-XXXXXX";
    // Text still buffered from before would otherwise be written to the file after the switch.
    std::fflush(stdout);
    int fd = mkstemp(path);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) fail("cannot redirect stdout");

    if (!install(Filter::defaults(), false)) fail("first install failed");
    info(kAgent, "linked to {}", "the service");
    debug(kAgent, "not at the default level");
    warn_fields(kMdnsBrowserTarget, {{"service", "x"}}, "browser failed");
    // The refusal must hold for the other overload too, the one that takes a finished logger.
    auto again = install(std::make_shared<Logger>(Filter::defaults(), LineSink{}, false));
    if (again) fail("second install succeeded");
    if (again.error() != "a logger is installed already") fail("wrong error text");
    // Lines may still sit in the stdio buffer, and the file is read next.
    std::fflush(stdout);

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    // regex_match has to cover the whole file, so it also proves that neither "before install" nor
    // the debug line was written. INFO and WARN follow two blanks: one separates, the other pads
    // the level to five characters.
    const std::regex expected(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO linked to the service
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN browser failed service=x
)");
    if (!std::regex_match(text.str(), expected)) {
      std::fputs(text.str().c_str(), stderr);
      fail("unexpected output");
    }
    std::_Exit(0);
  };
  // In this style the child starts the test program afresh, so it does not inherit threads or
  // locks left by the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dira::log
