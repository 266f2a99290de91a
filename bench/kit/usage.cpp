/*
 * Reads CPU time, context switches and memory figures from getrusage and from the text files under
 * /proc. Two parsers do the /proc work: one cuts a stat file for CPU ticks and parent links, the
 * other scans a status file for a single kB figure. Both give an empty optional when the file
 * cannot be read, as when the process has ended. Nothing is kept between calls, so each result is
 * a fresh reading.
 */
#include "bench/kit/usage.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace dira::bench {

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The fields of /proc/PID/stat after the command name, which is in brackets and may hold spaces;
// the first of them is field 3 (the state).
std::optional<std::istringstream> stat_fields(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name may itself hold a bracket, as in "7 (a) b) S 1", so only the last one ends it.
  const auto close = text.rfind(')');
  // Skipping ") " must not start past the end of the text, where substr would throw.
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  return std::istringstream(text.substr(close + 2));
}

std::optional<std::uint64_t> status_bytes_in(const std::string& path, std::string_view field) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow at once, so that "Vm" does not match "VmRSS:".
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') {
      continue;
    }
    std::string_view rest = std::string_view(line).substr(field.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t kib = 0;
    // from_chars skips no blanks itself and stops at the one before "kB": "2048 kB" gives 2048,
    // returned as 2097152.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

Usage Usage::of(const rusage& counts) {
  return {seconds(counts.ru_utime) + seconds(counts.ru_stime),
          static_cast<std::uint64_t>(counts.ru_nvcsw + counts.ru_nivcsw)};
}

Usage self_usage() {
  rusage counts{};
  ::getrusage(RUSAGE_SELF, &counts);
  return Usage::of(counts);
}

std::optional<double> cpu_seconds_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  std::string field;
  // After the name: state (3) and the fields up to utime (14) and stime (15).
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int number = 3; number <= 15 && *fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  // A line that ends before field 15 leaves the stream failed.
  if (!*fields) return std::nullopt;
  // With 100 ticks a second, 250 user and 50 system ticks make 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> status_bytes(std::string_view field) {
  return status_bytes_in("/proc/self/status", field);
}

std::optional<std::uint64_t> status_bytes_of(pid_t pid, std::string_view field) {
  return status_bytes_in(fmt::format("/proc/{}/status", pid), field);
}

std::vector<pid_t> process_tree(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t child = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), child);
    // Only names that are a number throughout are processes; "self" is passed over.
    if (err != std::errc() || end != name.data() + name.size()) continue;
    auto fields = stat_fields(child);
    std::string state;
    pid_t parent = 0;
    if (fields && *fields >> state >> parent) children.emplace(parent, child);
  }
  std::vector<pid_t> tree{pid};
  // The list grows as it is walked, level by level, so it goes by index: push_back may invalidate
  // iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::uint64_t rss_bytes() {
  return status_bytes("VmRSS").value_or(0);
}

}  // namespace dira::bench
