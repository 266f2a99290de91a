// The fake service and printers of the scale benchmark, serving from a process of their own (this
// executable started again with --farm), so that their work stays out of the agent's figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bench/kit/child.hpp"
#include "bench/kit/linked_agent.hpp"

namespace dira::bench {

inline constexpr std::string_view kFarmToken = "bench-token";
inline constexpr std::string_view kOctoPrintKey = "bench-key";

struct FarmPrinter {
  std::string id{};
  bool octoprint = false;  // else Moonraker
  std::string status_url{};
};

// The farm as the benchmark sees it.
class Farm {
 public:
  static std::expected<Farm, std::string> start(std::size_t printers);

  [[nodiscard]] const std::string& service_url() const { return service_url_; }
  [[nodiscard]] const std::vector<FarmPrinter>& printers() const { return printers_; }
  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  // What a computer linked to the farm's service holds: its token and the OctoPrints' key.
  [[nodiscard]] LinkedAgentSetup linked_setup() const;
  // What the printers have done so far: status answers given, connections accepted.
  struct Counts {
    std::uint64_t answers = 0;
    std::uint64_t connections = 0;
  };
  [[nodiscard]] Counts counts();

 private:
  explicit Farm(Child child) : child_(std::move(child)) {}
  Child child_;
  std::string service_url_{};
  std::vector<FarmPrinter> printers_{};
};

// The farm's own side: `count` printers, Moonraker and OctoPrint in turn, each printing a long
// print whose progress moves every second (so that every poll finds a new status, as a real
// print's does), and a service that lists them and keeps the events stream alive. Serves until
// its standard input ends.
int run_farm(std::size_t count);

}  // namespace dira::bench
