// What the agent remembers between runs that is not secret, kept in config.json: read once at
// creation, written back whole after every change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dira-core/src/agent_records.hpp"
#include "platform/json/record.hpp"

namespace dira::core {

// The linked account, as far as the agent needs to show it.
struct Account {
  std::string name{};

  bool operator==(const Account&) const = default;
};

// A print handed to a network printer and still watched; kept across restarts.
// The reader's description of an account, for the records that carry one.
const platform::json::Record<Account>& json_record(platform::json::Tag<Account>);

struct WatchedJob {
  std::string job_id{};
  std::string printer_id{};
  std::string file_name{};
  // Wall clock, seconds since the Unix epoch.
  std::uint64_t started_at_unix = 0;

  bool operator==(const WatchedJob&) const = default;
};

struct Settings {
  std::optional<std::string> agent_id{};
  std::optional<Account> account{};
  // Empty until the user first chooses.
  std::optional<bool> start_at_login{};
  std::vector<WatchedJob> watched_jobs{};
  // Prints about to be handed to a printer, recorded before the upload: after a crash in the
  // middle the printer is asked whether it prints the file, rather than sent it again.
  std::vector<WatchedJob> starting_jobs{};
  // How jobs ended, kept until the service has accepted the report that tells it.
  std::vector<JobReport> pending_outcomes{};

  bool operator==(const Settings&) const = default;
};

// Never fails. A file that is missing, unreadable or not JSON gives the default record as a
// whole, silently, and is left as it is until the next save replaces it. Otherwise the link, the
// start-at-login choice and the watched prints are read together, strictly: anything wrong among
// them gives their defaults. The starting prints and the pending outcomes are each read on their
// own, so that nothing else in the file can make them be forgotten.
Settings load_settings(const std::filesystem::path& config_json);

// Writes the whole record into "config.json.tmp" beside `config_json` and renames it over
// `config_json`. The error is the system's text for the first failing step; the old file is then
// intact. Takes no lock: the caller holds the agent's settings lock for the whole call.
std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& config_json);

}  // namespace dira::core
