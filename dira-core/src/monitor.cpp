#include "dira-core/src/monitor.hpp"

#include <fmt/format.h>

#include "dira-core/src/adapters/octoprint.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/snapshot.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"

namespace dira::core {

void set_printer_status(Agent& agent, const std::string& printer_id, PrinterStatus status) {
  std::optional<std::string> notice_for;
  bool changed = false;
  const bool known = agent.printers.with([&](PrinterTable& printers) {
    return printers.update(printer_id, [&](PrinterEntry& entry) {
      const bool offline = status.state == PrinterState::Offline;
      if (!offline) entry.reachable_once = true;
      const auto now = Clock::now();
      if (offline && entry.reachable_once && entry.status.state != PrinterState::Offline &&
          (!entry.last_unreachable_notice ||
           now - *entry.last_unreachable_notice > agent.timings.unreachable_notice_every)) {
        entry.last_unreachable_notice = now;
        notice_for = entry.config.name;
      }
      changed = !(entry.status == status);
      entry.remember_file(status);
      entry.status = std::move(status);
    });
  });
  if (!known) return;
  if (notice_for) {
    agent.notify_tx.send(
        Notification{.title = "Couldn't reach " + *notice_for,
                     .body = "Check that it's on and on the same network as this computer."});
  }
  if (changed) {
    publish_state(agent);
    agent.report_wakeup.notify();
  }
}

namespace {

PrinterStatus needs_approval(std::string message) {
  PrinterStatus status;
  status.state = PrinterState::NeedsApproval;
  status.message = std::move(message);
  return status;
}

// Asks OctoPrint for a key until one is granted, and keeps it in the secret store. False when
// the token ended the monitor first.
Task<bool> obtain_octoprint_key(Agent& agent, const PrinterConfig& config,
                                const CancellationToken& token) {
  const std::string base = printer_base_url(config, 80);
  for (;;) {
    set_printer_status(agent, config.id,
                       needs_approval(fmt::format("Press Allow in OctoPrint ({})", base)));
    auto key =
        co_await request_app_key(base, agent.printer_http, token, agent.timings.app_key_poll_every);
    // A key that arrives after the printer was removed or replaced must not be stored: it would
    // bring back a secret that was just deleted, or overwrite the one its update brought.
    if (token.is_cancelled()) co_return false;
    if (key) {
      auto saved = save_credentials(*agent.secrets, agent.dirs.profile, config.id,
                                    Credentials{.api_key = std::move(*key)});
      if (!saved) log::warn(kAgentTarget, "couldn't keep the OctoPrint key: {}", saved.error());
      co_return true;
    }
    set_printer_status(agent, config.id, needs_approval(key.error().text()));
    const bool waited = co_await agent.timings.sleep(agent.timings.app_key_retry_after, token);
    if (!waited) co_return false;
  }
}

PrinterStatus status_from(std::optional<std::expected<PrinterStatus, AdapterError>> answer) {
  if (!answer) return PrinterStatus::offline("The printer didn't answer");
  if (!*answer) return PrinterStatus::offline(answer->error().text());
  return std::move(**answer);
}

}  // namespace

Task<> monitor_printer(std::shared_ptr<Agent> agent, PrinterConfig config,
                       CancellationToken token) {
  if (config.kind == PrinterKind::Octoprint) {
    const auto credentials = load_credentials(*agent->secrets, agent->dirs.profile, config.id);
    if (!credentials || !credentials->api_key) {
      const bool go_on = co_await obtain_octoprint_key(*agent, config, token);
      if (!go_on) co_return;
    }
  }
  // Made only now, so that a key just obtained is in it.
  const std::shared_ptr<PrinterAdapter> adapter = adapter_for(*agent, config);
  if (!adapter->can_cancel()) co_return;

  const AgentTimings& timings = agent->timings;
  for (;;) {
    // The call is also raced against the token, so that a removed printer's monitor ends at once
    // rather than after the status limit, and a replaced one never applies a status on top of
    // its successor's.
    auto answer = co_await platform::unless_cancelled(
        status_with_limit(adapter, timings.status_limit), token);
    if (!answer || token.is_cancelled()) co_return;
    PrinterStatus status = status_from(std::move(*answer));
    const bool busy =
        status.state == PrinterState::Printing || status.state == PrinterState::Paused;
    set_printer_status(*agent, config.id, std::move(status));
    const Duration pause = busy ? timings.monitor_busy_every : timings.monitor_idle_every;
    const bool waited = co_await timings.sleep(pause, token);
    if (!waited) co_return;
  }
}

}  // namespace dira::core
