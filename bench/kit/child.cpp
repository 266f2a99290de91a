/*
 * Starts this executable again with a pipe on each side and exchanges whole lines with it. The
 * parent holds a Child and uses send_line and read_line; the started process answers with
 * read_parent_line and tell_parent. Closing the parent's end of the input is the signal to finish,
 * so the started process has to stop when read_parent_line gives nothing, or the destructor waits
 * for ever.
 */
#include "bench/kit/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <utility>

#include "bench/kit/measure.hpp"
#include "platform/io/write_all.hpp"

namespace dira::bench {

std::expected<Child, std::string> Child::start_self(const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(os_error("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so the child keeps the pipes as its
  // descriptors 0 and 1 while the four originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<std::string> argv{"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto pid = spawn(std::move(argv), &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (!pid) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::unexpected(pid.error());
  }
  return Child(*pid, to_child[1], ::fdopen(from_child[0], "r"));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, nullptr)) {}

Child::~Child() {
  // The input must be closed before the wait, since its end is what lets the child finish. A
  // moved-from object holds -1 and null and skips all three steps.
  if (input_ >= 0) ::close(input_);
  if (output_ != nullptr) std::fclose(output_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Child::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  return platform::write_all(input_, text) == 0;
}

std::optional<std::string> Child::read_line() {
  std::string line;
  for (;;) {
    const int c = std::fgetc(output_);
    // A last line without a line feed is still given; only an end with nothing read gives no
    // value.
    if (c == EOF) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
}

std::optional<std::string> read_parent_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

void tell_parent(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::write_all(STDOUT_FILENO, text);
}

}  // namespace dira::bench
