// A file descriptor owned by one scope, so that no early return leaks it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dira::platform {

// Closes the descriptor it holds (any negative number is none) when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  [[nodiscard]] int get() const noexcept { return fd_; }

  // Closes now. Zero, or the system's error number: some file systems report a failed delayed
  // write only here. Closing an Fd that holds none gives zero.
  int close() noexcept {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

  // Gives up the descriptor without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace dira::platform
