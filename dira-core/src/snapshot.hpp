// The UI snapshot: everything the window and the tray show, published only when it changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dira-core/src/agent_records.hpp"
#include "dira-core/src/records.hpp"
#include "dira-core/src/settings.hpp"

namespace dira::core {

class Agent;

// One configured printer as the window sees it.
struct PrinterView {
  std::string id{};
  std::string name{};
  PrinterKind kind{};
  std::optional<std::string> model{};
  PrinterState state{};
  std::optional<double> progress{};
  std::optional<std::uint64_t> time_left_seconds{};
  std::optional<std::string> job_name{};
  std::optional<std::string> message{};

  friend bool operator==(const PrinterView&, const PrinterView&) = default;
};

struct StateSnapshot {
  std::string server{};
  std::string device_name{};
  DiraState dira = DiraState::Unlinked;
  std::optional<PairingInfo> pairing{};
  std::optional<std::string> pairing_error{};
  std::optional<Account> account{};
  ConnectionState connection = ConnectionState::Offline;
  std::vector<PrinterView> printers{};  // by name in lower case
  std::vector<DiscoveredPrinter> discovered{};
  bool scanning = false;
  bool scanned_once = false;
  bool bambu_connect = false;
  bool bambu_connect_for_this_os = false;  // always false on Linux
  std::vector<Slicer> slicers{};
  bool unlinked_by_server = false;
  std::uint64_t active_jobs = 0;

  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// Builds the snapshot from the agent and puts it on the agent's channel when it differs from the
// value there and no newer build has reached the channel first. The caller holds none of the
// `state`, `printers`, `local_apps` and `running_jobs` locks.
void publish_state(Agent& agent);

// Full Unicode lower-casing, for sorting printers by name.
std::string lower_case(std::string_view text);

// Orders the records by their lower-cased `name`; records with the same one keep their order.
template <class T>
void sort_by_name(std::vector<T>& records) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(records.size());
  for (auto& record : records) keyed.emplace_back(lower_case(record.name), std::move(record));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, T>::first);
  records.clear();
  for (auto& [key, record] : keyed) records.push_back(std::move(record));
}

}  // namespace dira::core
