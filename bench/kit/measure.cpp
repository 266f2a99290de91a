#include "bench/kit/measure.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace dira::bench {

namespace {

// Sets the high-water mark of the resident set back to the present resident set, so that the
// next reading tells the peak of what ran since. False where the kernel refuses.
bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

// The high-water mark of the resident set ("VmHWM"), in bytes.
std::optional<std::uint64_t> peak_rss_now() {
  return status_bytes("VmHWM");
}

// The highest mark read so far, so that the peak of the whole run survives the resets.
std::uint64_t highest_seen = 0;

}  // namespace

std::string os_error(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

std::expected<pid_t, std::string> spawn(std::vector<std::string> argv_text,
                                        const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(os_error(fmt::format("start {}", argv_text[0]), err));
  return pid;
}

void end_process(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Outcome run_curl(std::vector<std::string> args, Usage* used) {
  args.insert(args.begin(), "curl");
  const auto pid = spawn(std::move(args));
  if (!pid) return std::unexpected(pid.error());

  int status = 0;
  rusage counts{};
  while (::wait4(*pid, &status, 0, &counts) < 0) {
    if (errno != EINTR) return std::unexpected(os_error("wait4"));
  }
  if (used != nullptr) *used += Usage::of(counts);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return std::unexpected(fmt::format("curl exited with {}", WEXITSTATUS(status)));
  return std::unexpected(fmt::format("curl ended by signal {}", WTERMSIG(status)));
}

void Best::record(const std::expected<double, std::string>& got) {
  if (!got) {
    if (failure.empty()) failure = got.error();
    return;
  }
  if (!seconds || *got < *seconds) seconds = *got;
}

std::expected<double, std::string> measure(const Contender& c) {
  if (c.prepare) {
    if (auto ready = c.prepare(); !ready) return std::unexpected(ready.error());
  }
  const auto start = std::chrono::steady_clock::now();
  auto outcome = c.run();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!outcome) return std::unexpected(outcome.error());
  if (c.check) {
    if (auto checked = c.check(); !checked) return std::unexpected(checked.error());
  }
  return elapsed.count();
}

Row compare(std::string name, const Contender& ours, const Contender& curl) {
  Row row{.name = std::move(name)};
  highest_seen = lifetime_peak_rss();
  const bool fresh_peak = reset_peak_rss();
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0) {
      row.ours.record(measure(ours));
      row.curl.record(measure(curl));
    } else {
      row.curl.record(measure(curl));
      row.ours.record(measure(ours));
    }
  }
  if (fresh_peak) {
    row.peak_rss = peak_rss_now();
    highest_seen = std::max(highest_seen, row.peak_rss.value_or(0));
  }
  return row;
}

std::uint64_t lifetime_peak_rss() {
  // ru_maxrss follows the same high-water mark that the reset lowers, and the kernel brings that
  // mark up to date only now and then (kibibytes on Linux).
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t now =
      std::max(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, peak_rss_now().value_or(0));
  return std::max(highest_seen, now);
}

}  // namespace dira::bench
