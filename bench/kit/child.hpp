// A helper process of a benchmark: this same executable started again with other arguments, its
// standard input and output joined to ours by pipes, so that what it serves and what it costs
// stay out of the figures of the benchmark's own process.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dira::bench {

class Child {
 public:
  // Starts /proc/self/exe with `args`; its standard error stays ours.
  static std::expected<Child, std::string> start_self(const std::vector<std::string>& args);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  // Closes its input, which tells it to end, and waits for it.
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // One line to its standard input; false once it is gone.
  bool send_line(std::string_view line);
  // The next line of its standard output without the line feed; nothing at its end.
  std::optional<std::string> read_line();

 private:
  Child(pid_t pid, int input, std::FILE* output) : pid_(pid), input_(input), output_(output) {}
  pid_t pid_ = -1;
  int input_ = -1;
  std::FILE* output_ = nullptr;
};

// The other side: a line of this process's standard input (nothing at its end), and a line
// written to its standard output at once.
std::optional<std::string> read_parent_line();
void tell_parent(std::string_view line);

}  // namespace dira::bench
