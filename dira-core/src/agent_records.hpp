// Small records that live in the agent's fields and pass between its parts: a configured printer,
// the pairing the window shows, the local applications and one job status change for the service.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/launcher.hpp"
#include "dira-core/src/records.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace dira::core {

// The link state and the connection state, by their names in the snapshot.
enum class DiraState : std::uint8_t { Unlinked = 0, Pairing = 1, Linked = 2 };
enum class ConnectionState : std::uint8_t { Offline = 0, Connecting = 1, Online = 2 };
std::string_view wire_name(DiraState state);
std::string_view wire_name(ConnectionState state);

// The agent's record of one configured printer.
struct PrinterEntry {
  PrinterConfig config{};
  PrinterStatus status{};
  // Monotonic time of the last "Couldn't reach" notice.
  std::optional<Clock::time_point> last_unreachable_notice{};
  // Its monitor's token.
  platform::CancellationToken token{};
  bool reachable_once = false;
  // The last status that showed each of the files the printer named lately, oldest first. A print
  // that ended between two readings of its watch, with the next print already under way, still
  // has its end here when the monitor or another job saw it.
  std::vector<std::pair<std::string, PrinterStatus>> files_seen{};

  // Keeps `status` as the last one seen of the file it names, if it names one.
  void remember_file(const PrinterStatus& status);
  [[nodiscard]] std::optional<PrinterStatus> last_seen_of(std::string_view file_name) const;

  // A new entry: "offline" with the message "Checking" until its monitor's first status, or
  // "idle" for a Bambu Connect printer, which has no live status.
  static PrinterEntry created(PrinterConfig config, platform::CancellationToken token);
  static PrinterStatus initial_status(PrinterKind kind);
};

// The pairing as the window shows it.
struct PairingInfo {
  std::string code{};
  std::string verification_url{};
  std::string qr_svg{};  // empty when no QR code could be made
  std::uint64_t expires_at_unix = 0;

  friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
};

// Compact object: code, verificationUrl, qrSvg, expiresAtUnix.
nlohmann::ordered_json to_json(const PairingInfo& pairing);

struct LocalApps {
  bool bambu_connect = false;
  // At most one per slicer, in the order bambu_studio, orcaslicer, prusaslicer, cura.
  std::vector<SlicerInstall> slicers{};

  friend bool operator==(const LocalApps&, const LocalApps&) = default;
};

// One status change of one job, for the service.
struct JobReport {
  std::string id{};
  JobStatus status = JobStatus::Queued;
  std::optional<double> progress{};
  std::optional<std::uint64_t> time_left_seconds{};
  std::optional<std::string> error{};

  static JobReport make(std::string id, JobStatus status);
  static JobReport failed(std::string id, std::string error);

  friend bool operator==(const JobReport&, const JobReport&) = default;
};

// The report body's form: id, status, progress (null when absent or not finite),
// timeLeftSeconds, error; every member always written.
nlohmann::ordered_json to_json(const JobReport& report);

// Whether a job in this status has ended in this process.
bool ends_job(JobStatus status);

}  // namespace dira::core
