/*
 * Takes readings of a process tree from /proc and works out what the tree used between them.
 * read_tree makes one reading, leaving out a process whose files can no longer be read; TreeUse is
 * built from a first reading and brought up to date by passing later ones to add. It keeps the
 * first and the latest counts for each pid, and ticks, run time and switches are reported as the
 * difference. Private memory is a level and not a counter, so it comes from the latest reading as
 * it stands.
 */
#include "bench/idle/processes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "bench/kit/usage.hpp"

namespace dira::bench::idle {

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The whole text has to be a number: "12a" stops short of the end and "" fails to parse, so both
// give nothing.
std::optional<pid_t> number(std::string_view text) {
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name, which is in brackets and may hold
// spaces; the name itself goes to `name`.
std::optional<std::vector<std::string>> stat_fields(pid_t pid, std::string* name = nullptr) {
  const std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  const auto open = text.find('(');
  // The last bracket closes the name, since a name may hold brackets itself: in "7 (a) b) S 1" the
  // name is "a) b" and the fields start at "S".
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (name != nullptr) *name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// A "Name:   1234 kB" figure of smaps_rollup, in bytes.
std::uint64_t kib_figure(std::string_view text, std::string_view name) {
  std::uint64_t sum = 0;
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    // A match counts only at the start of a line. "Private_Clean:   12 kB" then adds 12 * 1024 =
    // 12288 bytes, and a figure without digits adds 0.
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view rest = text.substr(at + name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t kib = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    sum += kib * 1024;
  }
  return sum;
}

std::uint64_t status_count(std::string_view text, std::string_view name) {
  const auto at = text.find(name);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + name.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::uint64_t value = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return value;
}

std::optional<ProcessCounts> read_process(pid_t pid) {
  ProcessCounts counts{.pid = pid};
  const auto fields = stat_fields(pid, &counts.name);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (!fields || fields->size() < 13) return std::nullopt;
  // The first field after the name is number 3 of the line, so field n sits at index n - 3: 14 at
  // 11 and 15 at 12.
  counts.ticks = std::stoull((*fields)[11]) + std::stoull((*fields)[12]);

  const std::string rollup = read_text(fmt::format("/proc/{}/smaps_rollup", pid));
  // Without this figure the process is left out whole, so that it does not appear with zero
  // memory.
  if (rollup.empty()) return std::nullopt;
  counts.private_bytes =
      kib_figure(rollup, "Private_Clean:") + kib_figure(rollup, "Private_Dirty:");

  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const auto tid = number(task.path().filename().string());
    std::istringstream sched(read_text(task.path() / "schedstat"));
    ThreadCounts thread;
    const std::string status = read_text(task.path() / "status");
    // A thread can end between the listing and these reads. It is skipped unless both files gave
    // something, so no half-filled entry gets in.
    if (!tid || !(sched >> thread.run_ns) || status.empty()) continue;
    // The line feed in front keeps the first name from matching inside
    // "nonvoluntary_ctxt_switches:", which ends in the same words.
    thread.switches = status_count(status, "\nvoluntary_ctxt_switches:") +
                      status_count(status, "\nnonvoluntary_ctxt_switches:");
    counts.threads.emplace(*tid, thread);
  }
  return counts;
}

}  // namespace

std::vector<ProcessCounts> read_tree(pid_t root) {
  std::vector<ProcessCounts> all;
  for (const pid_t pid : process_tree(root)) {
    if (auto counts = read_process(pid)) all.push_back(std::move(*counts));
  }
  return all;
}

TreeUse::TreeUse(const std::vector<ProcessCounts>& first) {
  // First and last start out equal, so the use is zero until a later reading is added.
  for (const auto& p : first) seen_.emplace(p.pid, Seen{p, p});
}

void TreeUse::add(const std::vector<ProcessCounts>& reading) {
  for (const auto& now : reading) {
    auto [it, fresh] = seen_.try_emplace(now.pid);
    if (fresh) it->second.first = ProcessCounts{.pid = now.pid, .name = now.name};
    // Threads that ended keep their last figures; the ones that started count from zero.
    ProcessCounts merged = now;
    // try_emplace leaves an existing key alone, so a thread in both readings keeps its new figures
    // and only the ones now gone are carried over.
    for (const auto& [tid, counts] : it->second.last.threads)
      merged.threads.try_emplace(tid, counts);
    it->second.last = std::move(merged);
  }
}

std::vector<TreeUse::Process> TreeUse::processes() const {
  std::vector<Process> all;
  for (const auto& [pid, seen] : seen_) {
    // Each difference subtracts at most the last value, because the figures are unsigned: with
    // first 50 and last 20 the result is 20 - 20 = 0 and does not wrap round.
    Process p{.pid = pid,
              .name = seen.last.name,
              .private_bytes = seen.last.private_bytes,
              .ticks = seen.last.ticks - std::min(seen.last.ticks, seen.first.ticks)};
    for (const auto& [tid, last] : seen.last.threads) {
      const auto first = seen.first.threads.find(tid);
      const ThreadCounts from = first != seen.first.threads.end() ? first->second : ThreadCounts{};
      p.run_ns += last.run_ns - std::min(last.run_ns, from.run_ns);
      p.switches += last.switches - std::min(last.switches, from.switches);
    }
    all.push_back(std::move(p));
  }
  return all;
}

TreeUse::Process TreeUse::total() const {
  Process sum{};
  for (const auto& p : processes()) {
    sum.private_bytes += p.private_bytes;
    sum.ticks += p.ticks;
    sum.run_ns += p.run_ns;
    sum.switches += p.switches;
  }
  return sum;
}

}  // namespace dira::bench::idle
