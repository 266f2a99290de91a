// The floor of the scale benchmark: bare libcurl asking every printer for its status at the
// program's pace, each answer read and thrown away, nothing parsed and nothing published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale/farm.hpp"

namespace dira::bench {

class FloorPoller {
 public:
  // Polls each printer every `every`, their first polls spread evenly over one period. With
  // `keep_connections` false, every poll makes a connection of its own and closes it after.
  FloorPoller(const std::vector<FarmPrinter>& printers, std::chrono::milliseconds every,
              bool keep_connections);
  FloorPoller(const FloorPoller&) = delete;
  FloorPoller& operator=(const FloorPoller&) = delete;
  ~FloorPoller();

  [[nodiscard]] std::uint64_t answers() const { return answers_.load(); }
  [[nodiscard]] std::uint64_t failures() const { return failures_.load(); }

 private:
  void run(std::vector<FarmPrinter> printers, std::chrono::milliseconds every,
           bool keep_connections);

  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> failures_{0};
  void* multi_ = nullptr;
  std::thread thread_;
};

}  // namespace dira::bench
