// What processes have used, as the kernel counts it: CPU time, context switches and resident
// memory, for this process and for the helper processes a benchmark starts.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dira::bench {

struct Usage {
  double cpu_seconds = 0;              // user and system time of every thread
  std::uint64_t context_switches = 0;  // voluntary and involuntary

  static Usage of(const rusage& counts);
  friend Usage operator-(const Usage& a, const Usage& b) {
    return {a.cpu_seconds - b.cpu_seconds, a.context_switches - b.context_switches};
  }
  Usage& operator+=(const Usage& other) {
    cpu_seconds += other.cpu_seconds;
    context_switches += other.context_switches;
    return *this;
  }
};

// This process so far.
Usage self_usage();

// The CPU seconds another process has used so far, from /proc (in clock ticks, so to 10 ms);
// nothing once it is gone.
std::optional<double> cpu_seconds_of(pid_t pid);

// A figure of this process's /proc status given in kB ("VmRSS", "VmHWM"), in bytes.
std::optional<std::uint64_t> status_bytes(std::string_view field);
// The same of another process; nothing once it is gone.
std::optional<std::uint64_t> status_bytes_of(pid_t pid, std::string_view field);

// `pid` and every process below it now (a program and the helper processes it started), from
// the parent links in /proc.
std::vector<pid_t> process_tree(pid_t pid);

// The resident set of this process now, in bytes.
std::uint64_t rss_bytes();

// Bytes in MiB, for printing.
inline double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace dira::bench
