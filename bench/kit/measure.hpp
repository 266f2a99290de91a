// How a benchmark times one way of making a transfer against another: best of a few alternating
// runs, the curl command line as a child process, and this process's peak RSS.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/kit/usage.hpp"

namespace dira::bench {

using Outcome = std::expected<void, std::string>;

// Best of five: other work on the machine slows single runs by a third or more.
inline constexpr int kRuns = 5;

// The system's reason, by default that of the last failed call on this thread.
std::string os_error(std::string_view what, int err = errno);

// Starts the program `argv[0]` (looked up on PATH unless it names a path) with `argv`, its
// standard streams as `actions` sets them (null: this process's), and SIGPIPE at its default:
// this process ignores it for its servers, and a child should start with the usual disposition.
std::expected<pid_t, std::string> spawn(std::vector<std::string> argv,
                                        const posix_spawn_file_actions_t* actions = nullptr);

// Ends a process this benchmark started: asked first (SIGTERM), told (SIGKILL) when it has not
// ended after `grace`, and reaped either way.
void end_process(pid_t pid, std::chrono::milliseconds grace);

// Runs the curl command line with these arguments and waits for it; a failure is any exit but 0.
// What curl used is added to `used` when one is given.
Outcome run_curl(std::vector<std::string> args, Usage* used = nullptr);

// One way of making one transfer. `prepare` runs before the clock starts and `check` after it
// stopped; either may be left empty.
struct Contender {
  std::function<Outcome()> run{};
  std::function<Outcome()> check{};
  std::function<Outcome()> prepare{};
};

struct Best {
  std::optional<double> seconds{};
  std::string failure{};

  void record(const std::expected<double, std::string>& got);
};

struct Row {
  std::string name{};
  Best ours{};
  Best curl{};
  // The highest resident set of this process while the row ran, in bytes; empty where the
  // kernel cannot reset its high-water mark.
  std::optional<std::uint64_t> peak_rss{};
};

// Seconds taken by one run, or why it failed.
std::expected<double, std::string> measure(const Contender& c);

// Runs each contender `kRuns` times, taking turns at going first so that neither always finds
// the caches as the other left them.
Row compare(std::string name, const Contender& ours, const Contender& curl);

// The peak resident set of this process since it started, in bytes (curl children not counted).
std::uint64_t lifetime_peak_rss();

}  // namespace dira::bench
