// Child processes: start a program with arguments and an adjusted environment, never through a
// shell, then poll for its exit, wait for it, or leave the waiting to a thread of its own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dira::platform::process {

// How a child ended, as waitpid reported it.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}

  [[nodiscard]] bool success() const;
  [[nodiscard]] std::optional<int> code() const;
  [[nodiscard]] std::optional<int> signal() const;
  // "exit status: 4", or "signal: 9 (SIGKILL)" for a child ended by a signal.
  [[nodiscard]] std::string text() const;

 private:
  int raw_;
};

class Child;

// What a child run to its end left behind.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A program to start, with its arguments and the changes its environment gets over this
// process's own. The program name is looked up in the child's PATH unless it holds a "/".
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  Command& set_env(std::string name, std::string value);
  Command& remove_env(std::string name);

  [[nodiscard]] const std::string& program() const { return program_; }
  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }
  // The child's environment as "NAME=value" entries: this process's environment as it is now,
  // with the changes made on the command.
  [[nodiscard]] std::vector<std::string> environment() const;

  // False when a part of the command cannot be handed to the system (a NUL byte, a variable
  // name that is empty or holds "="); starting such a command fails with "Invalid argument".
  [[nodiscard]] bool is_representable() const;

  // Starts the child with all three standard streams on the null device. The error is the
  // system's text (a missing program gives "No such file or directory").
  [[nodiscard]] std::expected<Child, std::string> spawn() const;
  // Starts the child with its input on the null device and its output and error captured, and
  // waits for its end.
  [[nodiscard]] std::expected<Output, std::string> output() const;

 private:
  std::string program_;
  std::vector<std::string> args_{};
  // In the order made; a later change of a name overrides an earlier one.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_{};
};

// A started child. Whoever holds it must reap it: by `wait`, by a `try_wait` that saw the exit,
// or by `wait_in_background`. A child dropped unreaped is handed to a background waiter, so it
// never lingers as a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t id() const { return pid_; }
  // Nothing while the child still runs.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> try_wait();
  [[nodiscard]] std::expected<ExitStatus, std::string> wait();
  // Gives the child to a new detached thread that waits for its exit; nothing hears of it.
  void wait_in_background() &&;

 private:
  pid_t pid_;  // -1 once reaped or handed away
};

}  // namespace dira::platform::process
