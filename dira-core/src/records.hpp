// The records the service sends (API answers and event data), the shared enumerations with their
// wire names, and the JSON writers of the enumerations and of printers found on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json/record.hpp"

namespace dira::core {

enum class PrinterKind : std::uint8_t {
  BambuConnect = 0,
  Moonraker = 1,
  Prusalink = 2,
  Octoprint = 3
};

enum class PrinterState : std::uint8_t {
  Idle = 0,
  Printing = 1,
  Paused = 2,
  Finished = 3,
  Error = 4,
  Offline = 5,
  NeedsApproval = 6,
};

enum class PrinterNeeds : std::uint8_t { Nothing = 0, ApiKey = 1, Password = 2, Approval = 3 };

enum class JobStatus : std::uint8_t {
  Queued = 0,
  Sending = 1,
  HandedOff = 2,
  Printing = 3,
  Done = 4,
  Failed = 5,
  Cancelled = 6,
  Expired = 7,
};

enum class JobAction : std::uint8_t { Print = 0, Open = 1 };

enum class Slicer : std::uint8_t { BambuStudio = 0, Orcaslicer = 1, Prusaslicer = 2, Cura = 3 };

// The name on the wire ("bambu_connect", "needs_approval", ...).
std::string_view wire_name(PrinterKind kind);
std::string_view wire_name(PrinterState state);
std::string_view wire_name(PrinterNeeds needs);
std::string_view wire_name(JobStatus status);
std::string_view wire_name(JobAction action);
std::string_view wire_name(Slicer slicer);

// All wire names of an enumeration, in the order of its codes (for the JSON reader).
std::span<const std::string_view> wire_names(platform::json::Tag<PrinterKind>);
std::span<const std::string_view> wire_names(platform::json::Tag<PrinterState>);
std::span<const std::string_view> wire_names(platform::json::Tag<PrinterNeeds>);
std::span<const std::string_view> wire_names(platform::json::Tag<JobStatus>);
std::span<const std::string_view> wire_names(platform::json::Tag<JobAction>);
std::span<const std::string_view> wire_names(platform::json::Tag<Slicer>);

// A printer configured on the service for this agent; `id` is the agent's key for it.
struct PrinterConfig {
  std::string id{};
  PrinterKind kind{};
  std::string name{};
  std::optional<std::string> vendor{};
  std::optional<std::string> model{};
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> serial{};

  bool operator==(const PrinterConfig&) const = default;
};

// A printer's secrets, kept in the secret store.
struct Credentials {
  std::optional<std::string> api_key{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};

  bool operator==(const Credentials&) const = default;
};

// Data of the events printer.add and printer.update; no credentials means none were sent.
struct PrinterData {
  PrinterConfig printer{};
  std::optional<Credentials> credentials{};

  bool operator==(const PrinterData&) const = default;
};

// Data of the event printer.remove.
struct PrinterIdData {
  std::string printer_id{};

  bool operator==(const PrinterIdData&) const = default;
};

// Data of the event hello.
struct HelloData {
  std::string agent_id{};

  bool operator==(const HelloData&) const = default;
};

// Data of the events job and cancel.
struct JobData {
  std::string job_id{};

  bool operator==(const JobData&) const = default;
};

// The answer of GET /api/dira/printers.
struct PrintersResponse {
  std::vector<PrinterConfig> printers{};

  bool operator==(const PrintersResponse&) const = default;
};

struct JobSummary {
  std::string id{};
  JobStatus status{};

  bool operator==(const JobSummary&) const = default;
};

// The answer of GET /api/dira/jobs.
struct JobsResponse {
  std::vector<JobSummary> jobs{};

  bool operator==(const JobsResponse&) const = default;
};

struct JobFile {
  std::string url{};
  std::string name{};
  std::string format{};
  std::optional<std::uint64_t> size{};

  bool operator==(const JobFile&) const = default;
};

// The answer of GET /api/dira/jobs/{id}. `expires_at` is kept as the service wrote it.
struct Job {
  std::string id{};
  JobAction action{};
  JobStatus status{};
  std::optional<PrinterConfig> printer{};
  std::optional<Slicer> slicer{};
  JobFile file{};
  std::optional<std::string> expires_at{};

  bool operator==(const Job&) const = default;
};

// A printer found on the network. Written for the window and the service, never read back.
struct DiscoveredPrinter {
  std::string key{};
  PrinterKind kind{};
  std::optional<std::string> vendor{};
  std::optional<std::string> model{};
  std::string name{};
  std::string host{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> serial{};
  PrinterNeeds needs{};

  bool operator==(const DiscoveredPrinter&) const = default;
};

// Descriptions for `platform::json::read_record<T>`, which reads each of these records from one
// JSON text.
const platform::json::Record<PrinterConfig>& json_record(platform::json::Tag<PrinterConfig>);
const platform::json::Record<Credentials>& json_record(platform::json::Tag<Credentials>);
const platform::json::Record<PrinterData>& json_record(platform::json::Tag<PrinterData>);
const platform::json::Record<PrinterIdData>& json_record(platform::json::Tag<PrinterIdData>);
const platform::json::Record<HelloData>& json_record(platform::json::Tag<HelloData>);
const platform::json::Record<JobData>& json_record(platform::json::Tag<JobData>);
const platform::json::Record<PrintersResponse>& json_record(platform::json::Tag<PrintersResponse>);
const platform::json::Record<JobSummary>& json_record(platform::json::Tag<JobSummary>);
const platform::json::Record<JobsResponse>& json_record(platform::json::Tag<JobsResponse>);
const platform::json::Record<JobFile>& json_record(platform::json::Tag<JobFile>);
const platform::json::Record<Job>& json_record(platform::json::Tag<Job>);

// Member writers: each adds its member to the object being written.
// `slicers`: the wire names in list order.
void write_slicers(nlohmann::ordered_json& object, std::span<const Slicer> slicers);
// `kind`: the kind's wire name.
void write_printer_kind(nlohmann::ordered_json& object, PrinterKind kind);
// `state`: the state's wire name.
void write_printer_state(nlohmann::ordered_json& object, PrinterState state);

// The array value of a discovered list (its caller names the member): one object per printer with
// all nine keys, absent values as null.
nlohmann::ordered_json write_discovered(std::span<const DiscoveredPrinter> printers);

// Credentials as they are kept in the secret store: compact JSON with the keys apiKey, username,
// password in this order, absent ones left out ("{}" when none is set).
std::string write_credentials(const Credentials& credentials);

}  // namespace dira::core
