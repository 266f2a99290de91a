/*
 * Drives a Logger directly and checks the text of the lines it produces. Most tests use a fixture
 * whose sink appends each line to a vector, and a regular expression splits such a line into time,
 * level and the rest. The last test uses the constructor that takes a stream and writes from
 * several threads, to show that lines do not mix.
 */
#include "platform/log/writer.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dira::log {
namespace {

// Group 1 is the time down to the second, group 2 the level padded on the left to five characters,
// group 3 the message with its fields.
const std::regex kPlainLine(
    R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (.*)$)");

// Has the same form as group 1 of kPlainLine. The fields have fixed widths and run from year to
// second, so comparing the texts as strings compares the times.
std::string utc_seconds_now() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(now));
}

// Removes the colour codes, each an escape character, '[', digits or semicolons, and 'm'.
std::string without_ansi(const std::string& line) {
  return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

class LineWriter : public ::testing::Test {
 protected:
  // The sink holds a pointer to the fixture, so a logger made here must not outlive the test. Each
  // line is copied into a string because the sink is given only a view.
  Logger make(bool colour, std::string_view filter = "trace") {
    return Logger(
        *Filter::parse(filter), [this](std::string_view line) { lines.emplace_back(line); },
        colour);
  }
  // Shared by all loggers of one test, in the order of their writes.
  std::vector<std::string> lines;
};

TEST_F(LineWriter, WritesUtcTimeLevelMessageAndFieldsButNoTarget) {
  // A zone far from UTC, so that a local time stamp could not pass for one.
  const char* old_tz = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old_tz ? old_tz : "";
  // The sign in a POSIX zone is reversed: -5:30 means five and a half hours ahead of UTC.
  setenv("TZ", "XST-5:30", 1);
  tzset();

  auto logger = make(false);
  auto before = utc_seconds_now();
  const Field fields[] = {{"printer", "mk4-lab"}, {"attempt", "2"}};
  logger.write(Level::info, "dira_core::agent", "printer unreachable", fields);
  auto after = utc_seconds_now();

  // The zone is put back before the first ASSERT, which could return early and leave it changed
  // for later tests. old_tz is only compared with null here, not read through.
  old_tz ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();

  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kPlainLine)) << lines[0];
  // Both bounds are inclusive, as all three times are cut to the second and often are equal.
  EXPECT_LE(before, m[1].str());
  EXPECT_GE(after, m[1].str());
  EXPECT_EQ(m[2].str(), " INFO");
  EXPECT_EQ(m[3].str(), "printer unreachable printer=mk4-lab attempt=2");
  EXPECT_EQ(lines[0].find("dira_core"), std::string::npos);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(LineWriter, LevelTextsPlainAndColoured) {
  struct Case {
    Level level;
    std::string_view text;
    std::string_view colour;
  };
  const Case cases[] = {
      {Level::trace, "TRACE", "\x1b[35m"}, {Level::debug, "DEBUG", "\x1b[34m"},
      {Level::info, " INFO", "\x1b[32m"},  {Level::warn, " WARN", "\x1b[33m"},
      {Level::error, "ERROR", "\x1b[31m"},
  };
  auto plain = make(false);
  auto coloured = make(true);
  for (const auto& c : cases) {
    // Each round needs the plain line at index 0 and the coloured one at index 1.
    lines.clear();
    // write() takes finished text, so braces in it must come out untouched and not be treated as a
    // format.
    plain.write(c.level, "t", "message {} is kept as it is");
    coloured.write(c.level, "t", "message {} is kept as it is");
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kPlainLine)) << lines[0];
    EXPECT_EQ(m[2].str(), c.text);
    EXPECT_EQ(m[3].str(), "message {} is kept as it is");

    // The coloured line is the plain line with codes around the time stamp and the level.
    EXPECT_NE(lines[1].find(std::string(c.colour) + std::string(c.text) + "\x1b[0m"),
              std::string::npos)
        << lines[1];
    EXPECT_TRUE(lines[1].starts_with("\x1b[2m")) << lines[1];
    // Without its codes the coloured line must satisfy the same pattern as the plain one, padding
    // included.
    auto stripped = without_ansi(lines[1]);
    ASSERT_TRUE(std::regex_match(stripped, m, kPlainLine)) << stripped;
    EXPECT_EQ(m[3].str(), "message {} is kept as it is");
  }
}

TEST_F(LineWriter, AppliesItsFilter) {
  // The bare warn drops info from dira_core::store, while the agent's own rule lets even debug
  // through.
  auto logger = make(false, "warn,dira_core::agent=debug");
  logger.write(Level::info, "dira_core::store", "dropped");
  logger.write(Level::debug, "dira_core::agent", "kept");
  logger.write(Level::warn, "dira_core::store", "kept too");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG kept"));
  EXPECT_TRUE(lines[1].ends_with(" WARN kept too"));
}

TEST(LineWriterStream, ManyThreadsWriteWholeLines) {
  std::ostringstream out;
  Logger logger(*Filter::parse("info"), out, false);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The same text serves as message and as field value, so a line pieced together from two
        // events would show two different texts.
        auto text = fmt::format("thread {} event {}", t, i);
        const Field fields[] = {{"n", text}};
        logger.write(Level::info, "t", text, fields);
      }
    });
  }
  // Joins the writers; the stream must not be read while they still write to it.
  threads.clear();

  std::istringstream in(out.str());
  std::string line;
  int count = 0;
  const std::regex whole(R"(^\S+  INFO (thread \d+ event \d+) n=(thread \d+ event \d+)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_EQ(m[1].str(), m[2].str());
    ++count;
  }
  // 8 * 200 = 1600 lines, so none was lost or split.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace dira::log
