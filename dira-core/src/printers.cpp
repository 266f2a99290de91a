/*
 * Manages the configured printers and the monitors that run for them, and takes the link down.
 * Each entry holds the cancellation token of its monitor, so replacing, removing or relinking a
 * printer starts by cancelling that token. Changes are made under the printers lock, while
 * monitors are spawned and the state is published after it is released. Credentials pass through
 * the secret store as JSON, and `adapter_for` reads them back when it builds an adapter.
 */
#include "dira-core/src/printers.hpp"

#include "dira-core/src/monitor.hpp"
#include "dira-core/src/snapshot.hpp"
#include "platform/log/log.hpp"

namespace dira::core {

namespace {

// A child of the link token, or a token of its own when no link is held.
CancellationToken link_or_own(Agent& agent) {
  return agent.dira_token.with([](const std::optional<CancellationToken>& link) {
    return link ? link->child() : CancellationToken();
  });
}

// Two Bambu Connect printers are compared by serial alone, and a serial missing on either side
// means no match. Other kinds need the same kind and host, and the same port if the configuration
// has one: without a configured port any found port matches, but a configured 80 does not match a
// printer found without a port.
bool matches(const PrinterConfig& configured, const DiscoveredPrinter& found) {
  if (configured.kind == PrinterKind::BambuConnect && found.kind == PrinterKind::BambuConnect) {
    return configured.serial && found.serial && *configured.serial == *found.serial;
  }
  if (configured.kind != found.kind) return false;
  if (!configured.host || *configured.host != found.host) return false;
  return !configured.port || (found.port && *found.port == *configured.port);
}

}  // namespace

void upsert_printer(const std::shared_ptr<Agent>& agent, PrinterConfig config, bool force) {
  // Kept apart because `config` is moved into the monitor in the same call that builds the task's
  // name from the id.
  const std::string id = config.id;
  CancellationToken token;
  {
    // The token is chosen and the entry stored under one hold of the printers lock, so that a new
    // link, which moves every stored entry to its own token, cannot slip in between and leave
    // this entry with the token of the link it replaced.
    auto printers = agent->printers.lock();
    if (auto it = printers->find(id); it != printers->end()) {
      if (it->second.config == config && !force) return;
      // Must come before `put`, which overwrites the entry and with it the token that ends the
      // earlier monitor.
      it->second.token.cancel();
    }
    token = link_or_own(*agent);
    printers->put(PrinterEntry::created(config, token));
  }
  publish_state(*agent);
  agent->report_wakeup.notify();
  spawn_task(monitor_printer(agent, std::move(config), std::move(token)), "monitor " + id);
}

// An id that is not in the table still has its stored secret removed and the state published.
void remove_printer(Agent& agent, const std::string& printer_id) {
  agent.printers.with([&](PrinterTable& printers) {
    if (auto it = printers.find(printer_id); it != printers.end()) {
      it->second.token.cancel();
      printers.erase(printer_id);
    }
  });
  (void)agent.secrets->remove(agent.printer_entry(printer_id));
  publish_state(agent);
  agent.report_wakeup.notify();
}

void monitor_under_link(const std::shared_ptr<Agent>& agent, const CancellationToken& link) {
  // Filled under the printers lock and used after it, so no task is spawned while the lock is
  // held.
  std::vector<std::pair<PrinterConfig, CancellationToken>> monitors;
  agent->printers.with([&](PrinterTable& printers) {
    printers.update_all([&](PrinterEntry& entry) {
      entry.token.cancel();
      entry.token = link.child();
      monitors.emplace_back(entry.config, entry.token);
    });
  });
  for (auto& [config, token] : monitors) {
    // Built in a statement of its own because the next one moves `config`, and the order in which
    // arguments are evaluated is not fixed.
    std::string what = "monitor " + config.id;
    spawn_task(monitor_printer(agent, std::move(config), std::move(token)), std::move(what));
  }
}

std::vector<PrinterConfig> configured_printers(Agent& agent) {
  return agent.printers.with([](const auto& printers) {
    std::vector<PrinterConfig> configs;
    configs.reserve(printers.size());
    for (const auto& [id, entry] : printers) configs.push_back(entry.config);
    return configs;
  });
}

void prune_discovered(Agent& agent) {
  // Copied before the state is locked, so the printers lock and the state lock are not held
  // together here.
  const auto configs = configured_printers(agent);
  agent.state.with([&](AgentState& state) {
    state.discovered = remove_configured_printers(std::move(state.discovered), configs);
  });
  publish_state(agent);
}

std::expected<void, std::string> save_credentials(SecretStore& store, std::string_view profile,
                                                  std::string_view printer_id,
                                                  const Credentials& credentials) {
  return store.set(fmt::format("{}/printer/{}", profile, printer_id),
                   write_credentials(credentials));
}

std::optional<Credentials> load_credentials(SecretStore& store, std::string_view profile,
                                            std::string_view printer_id) {
  auto text = store.get(fmt::format("{}/printer/{}", profile, printer_id));
  // The outer check covers a failed read, the inner one a read that found no value.
  if (!text || !*text) return std::nullopt;
  auto credentials = platform::json::read_record<Credentials>(**text);
  if (!credentials) return std::nullopt;
  return std::move(*credentials);
}

// Credentials that are missing and credentials that cannot be parsed both reach `make_adapter` as
// nullopt.
std::shared_ptr<PrinterAdapter> adapter_for(Agent& agent, const PrinterConfig& config) {
  return agent.adapters->make_adapter(
      config, load_credentials(*agent.secrets, agent.dirs.profile, config.id));
}

std::vector<DiscoveredPrinter> remove_configured_printers(
    std::vector<DiscoveredPrinter> discovered, const std::vector<PrinterConfig>& configured) {
  std::erase_if(discovered, [&](const DiscoveredPrinter& found) {
    return std::ranges::any_of(configured,
                               [&](const PrinterConfig& c) { return matches(c, found); });
  });
  return discovered;
}

void forget_dira(Agent& agent, bool notify) {
  // While the user's own unlink is under way, the service may end the link first (its `unlinked`
  // event, a 401): that is the unlink the user asked for, not news to tell them.
  if (agent.user_unlinks.load() > 0) notify = false;
  // Emptying the slot and taking the token is one step, so of two concurrent calls only one gets
  // the token to cancel. From here on `link_or_own` gives a new printer a token of its own.
  if (auto link =
          agent.dira_token.with([](auto& slot) { return std::exchange(slot, std::nullopt); })) {
    link->cancel();
  }
  agent.running_jobs.with([](auto& jobs) {
    for (auto& [id, token] : jobs) token.cancel();
    jobs.clear();
  });
  // The ids are collected before the table is cleared, because the secrets are deleted by id once
  // the lock is released.
  const auto printer_ids = agent.printers.with([](PrinterTable& printers) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : printers) entry.token.cancel();
    for (const auto& [id, entry] : printers) ids.push_back(id);
    printers.clear();
    return ids;
  });
  for (const auto& id : printer_ids) (void)agent.secrets->remove(agent.printer_entry(id));
  (void)agent.secrets->remove(agent.token_entry());
  agent.api->set_token(std::nullopt);
  {
    auto settings = agent.settings.lock();
    settings->agent_id.reset();
    settings->account.reset();
    settings->watched_jobs.clear();
    settings->starting_jobs.clear();
    settings->pending_outcomes.clear();
    // A failed save is only logged: the link is forgotten in memory all the same, and the steps
    // below still run.
    if (auto saved = save_settings(*settings, agent.config_json()); !saved) {
      log::warn(kAgentTarget, "couldn't save settings: {}", saved.error());
    }
  }
  agent.state.with([&](AgentState& state) {
    state.dira = DiraState::Unlinked;
    state.account.reset();
    state.connection = ConnectionState::Offline;
    state.discovered.clear();
    state.scanned_once = false;
    // Uses `notify` as adjusted at the top, so an unlink under way at the user's request is not
    // recorded as the server's.
    state.unlinked_by_server = notify;
  });
  {
    auto queue = agent.job_reports.lock();
    queue->clear();
    // Cleared while the queue is still locked, so whoever takes the queue lock next does not find
    // an empty queue beside old sent records.
    agent.job_reports_sent.with([](SentJobReports& sent) { sent.by_report.clear(); });
  }
  agent.discovered_report.with([](auto& waiting) { waiting.reset(); });
  publish_state(agent);
  if (notify) {
    agent.notify_tx.send(Notification{.title = "This computer was unlinked",
                                      .body = "Open Tillerform Dira to link it again."});
  }
}

}  // namespace dira::core
