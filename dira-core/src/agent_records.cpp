/*
 * Builds the agent's records and gives them their outward form: enum values become fixed lowercase
 * names, and pairings and job reports become ordered JSON objects. A printer entry also keeps a
 * short history of statuses by file name, which remember_file writes and last_seen_of reads. The
 * functions take no lock and touch only their arguments or the entry they are called on.
 */
#include "dira-core/src/agent_records.hpp"

#include "platform/json/optional.hpp"

namespace dira::core {

std::string_view wire_name(DiraState state) {
  switch (state) {
    case DiraState::Unlinked:
      return "unlinked";
    case DiraState::Pairing:
      return "pairing";
    case DiraState::Linked:
      return "linked";
  }
  // Reached only by a value outside the enumerators. Without a default label, the compiler can
  // warn when a new state is not handled.
  return "unlinked";
}

std::string_view wire_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Offline:
      return "offline";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Online:
      return "online";
  }
  return "offline";
}

PrinterStatus PrinterEntry::initial_status(PrinterKind kind) {
  if (kind == PrinterKind::BambuConnect) return PrinterStatus{.state = PrinterState::Idle};
  return PrinterStatus::offline("Checking");
}

void PrinterEntry::remember_file(const PrinterStatus& status) {
  // A printer shows one file at a time; a handful of them covers every print that can still be
  // watched on it.
  constexpr std::size_t kFilesKept = 8;
  if (!status.job_name || status.job_name->empty()) return;
  // Dropping the old record first keeps names unique and moves a repeated file to the newest end.
  // With eight files held, a repeat leaves seven and evicts nothing, while a ninth name pushes out
  // the oldest.
  std::erase_if(files_seen, [&](const auto& seen) { return seen.first == *status.job_name; });
  if (files_seen.size() >= kFilesKept) files_seen.erase(files_seen.begin());
  files_seen.emplace_back(*status.job_name, status);
}

std::optional<PrinterStatus> PrinterEntry::last_seen_of(std::string_view file_name) const {
  for (const auto& [name, status] : files_seen) {
    if (name == file_name) return status;
  }
  return std::nullopt;
}

PrinterEntry PrinterEntry::created(PrinterConfig config, platform::CancellationToken token) {
  PrinterEntry entry;
  // Reads the kind before the next line moves the config away.
  entry.status = initial_status(config.kind);
  entry.config = std::move(config);
  entry.token = std::move(token);
  return entry;
}

nlohmann::ordered_json to_json(const PairingInfo& pairing) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = pairing.code;
  out["verificationUrl"] = pairing.verification_url;
  out["qrSvg"] = pairing.qr_svg;
  out["expiresAtUnix"] = pairing.expires_at_unix;
  return out;
}

JobReport JobReport::make(std::string id, JobStatus status) {
  return JobReport{.id = std::move(id), .status = status};
}

JobReport JobReport::failed(std::string id, std::string error) {
  return JobReport{.id = std::move(id), .status = JobStatus::Failed, .error = std::move(error)};
}

nlohmann::ordered_json to_json(const JobReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = report.id;
  out["status"] = wire_name(report.status);
  out["progress"] = platform::json::finite_or_null(report.progress);
  out["timeLeftSeconds"] = platform::json::or_null(report.time_left_seconds);
  out["error"] = platform::json::or_null(report.error);
  return out;
}

bool ends_job(JobStatus status) {
  switch (status) {
    case JobStatus::HandedOff:
    case JobStatus::Done:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
    case JobStatus::Expired:
      return true;
    // An unlisted status counts as still running, so a new final status must be added above.
    default:
      return false;
  }
}

}  // namespace dira::core
