// Prints that run by themselves on a fake printer: how long each one takes, and what became of
// every print the printer started.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dira::fakes {

// How long the print of a file takes.
using PrintLength = std::function<std::chrono::milliseconds(const std::string& file)>;

struct PrintRun {
  enum class End { kRunning, kComplete, kCancelled };
  std::string file{};
  End end = End::kRunning;
};

// The clock of the print a fake printer runs, kept under the fake's own lock.
class RunningPrint {
 public:
  // Starts timing the print of `file`, and records it among `runs`.
  void start(const PrintLength& length, const std::string& file, std::vector<PrintRun>& runs) {
    started_ = std::chrono::steady_clock::now();
    takes_ = std::max(length(file), std::chrono::milliseconds(1));
    runs.push_back(PrintRun{.file = file});
    active_ = true;
  }
  // The print ended otherwise than by running out (a cancel, or a test that set another).
  void stop() { active_ = false; }
  [[nodiscard]] bool active() const { return active_; }
  // The share done, 0 to 1.
  [[nodiscard]] double done() const {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    return std::min(1.0, std::chrono::duration<double>(elapsed) / takes_);
  }
  [[nodiscard]] double seconds_in() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  [[nodiscard]] double seconds_left() const {
    return std::chrono::duration<double>(takes_).count() * (1.0 - done());
  }

 private:
  std::chrono::steady_clock::time_point started_{};
  std::chrono::milliseconds takes_{1};
  bool active_ = false;
};

}  // namespace dira::fakes
