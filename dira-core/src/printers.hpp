// The configured printers: adding, replacing and removing them, their credentials, and forgetting
// the link.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// Adds or replaces a configured printer and (re)starts its monitor. An unchanged configuration
// without `force` changes nothing.
void upsert_printer(const std::shared_ptr<Agent>& agent, PrinterConfig config, bool force);

// Moves every configured printer's monitor to a new link: each gets a fresh child of `link` and
// a monitor that runs under it (the earlier monitor is cancelled).
void monitor_under_link(const std::shared_ptr<Agent>& agent, const CancellationToken& link);

// Removes a configured printer, its monitor and its stored credentials.
void remove_printer(Agent& agent, const std::string& printer_id);

// A copy of every configured printer's configuration, taken under the printers lock.
std::vector<PrinterConfig> configured_printers(Agent& agent);

// Drops the configured printers from the list of printers found on the network.
void prune_discovered(Agent& agent);

// Credentials in the secret store under "{profile}/printer/{id}" as compact JSON.
std::expected<void, std::string> save_credentials(SecretStore& store, std::string_view profile,
                                                  std::string_view printer_id,
                                                  const Credentials& credentials);
// Nothing on any failure, silently.
std::optional<Credentials> load_credentials(SecretStore& store, std::string_view profile,
                                            std::string_view printer_id);

// The printer's adapter with its stored credentials.
std::shared_ptr<PrinterAdapter> adapter_for(Agent& agent, const PrinterConfig& config);

// `discovered` without the printers that `configured` already holds, in the same order.
std::vector<DiscoveredPrinter> remove_configured_printers(
    std::vector<DiscoveredPrinter> discovered, const std::vector<PrinterConfig>& configured);

// Forgets the link on this computer: ends its tasks, jobs and monitors, deletes the stored token
// and the printers' secrets, clears the link from config.json and the state, and drops the job
// reports not yet accepted; with `notify`, tells the user that the computer was unlinked (never
// while an unlink that the user asked for is under way).
void forget_dira(Agent& agent, bool notify);

}  // namespace dira::core
