// What a process and every process below it cost at rest, as the kernel counts it: private
// memory, CPU time in clock ticks and in nanoseconds, and wake-ups (context switches).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dira::bench::idle {

// One thread's time on a CPU (schedstat) and its context switches, voluntary and involuntary.
struct ThreadCounts {
  std::uint64_t run_ns{};
  std::uint64_t switches{};
};

struct ProcessCounts {
  pid_t pid = 0;
  std::string name{};             // the command name ("WebKitWebProces" is cut by the kernel)
  std::uint64_t private_bytes{};  // Private_Clean + Private_Dirty of smaps_rollup: the USS
  std::uint64_t ticks{};          // utime + stime of the process, ended threads included
  std::map<pid_t, ThreadCounts> threads{};  // the threads alive at the reading
};

// The counts of each process of the tree now (`process_tree` of the bench kit); processes that
// ended while being read are left out.
std::vector<ProcessCounts> read_tree(pid_t root);

// What a tree uses from a first reading on, kept up to date by later readings. The kernel
// keeps the time of ended threads only in the process's ticks (10 ms each), so the threads' own
// figures come from readings close enough together (a second apart) that a thread seldom ends
// between two of them having done anything since the first. A process or thread first seen
// later started in between and counts from zero.
class TreeUse {
 public:
  struct Process {
    pid_t pid = 0;
    std::string name{};
    std::uint64_t private_bytes{};  // as of the last reading
    std::uint64_t ticks{};
    std::uint64_t run_ns{};
    std::uint64_t switches{};
  };

  explicit TreeUse(const std::vector<ProcessCounts>& first);
  void add(const std::vector<ProcessCounts>& reading);

  // Per process, and summed.
  [[nodiscard]] std::vector<Process> processes() const;
  [[nodiscard]] Process total() const;

 private:
  struct Seen {
    ProcessCounts first{};
    ProcessCounts last{};
  };
  std::map<pid_t, Seen> seen_{};
};

}  // namespace dira::bench::idle
