// The report loop: the agent's state and its jobs' status changes, posted to the service, and the
// records of that report and of the service's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// One configured printer as the service sees it: its id and its live status, without the outcome.
struct ReportPrinter {
  std::string id{};
  PrinterState state = PrinterState::Offline;
  std::optional<double> progress{};
  std::optional<std::uint64_t> time_left_seconds{};
  std::optional<std::string> job_name{};
  std::optional<std::string> message{};

  static ReportPrinter of(const PrinterEntry& entry);
};

// id, state, progress (null when absent or not finite), timeLeftSeconds, jobName, message.
nlohmann::ordered_json to_json(const ReportPrinter& printer);

// What one report carries. `discovered` is empty when no discovery result waits, which leaves the
// member out; an empty list is a pass that found nothing and is written "[]".
struct ReportBody {
  std::string app_version{};
  bool bambu_connect = false;
  std::vector<Slicer> slicers{};
  std::vector<ReportPrinter> printers{};
  std::optional<std::vector<DiscoveredPrinter>> discovered{};
  std::vector<JobReport> jobs{};
};

// Compact JSON with the members appVersion, bambuConnect, slicers, printers, discovered, jobs.
std::string write_report_body(const ReportBody& body);

// The service's answer; `report_in` is the number of seconds it wants until the next report.
struct ReportResponse {
  bool ok = false;
  std::optional<std::uint64_t> report_in{};

  bool operator==(const ReportResponse&) const = default;
};

const platform::json::Record<ReportResponse>& json_record(platform::json::Tag<ReportResponse>);

// The service's wish held to 5 to 600 seconds.
std::uint64_t clamp_report_interval(std::uint64_t seconds);

// Reports until the link token is cancelled or the service answers that this computer is no
// longer linked.
Task<> report_loop(std::shared_ptr<Agent> agent, CancellationToken link);

}  // namespace dira::core
