#include "monitor.hpp"

#include "snapshot.hpp"

namespace dira::core {

void set_printer_status(Agent& agent, const std::string& printer_id, PrinterStatus status) {
  std::optional<std::string> notice_for;
  bool changed = false;
  {
    auto printers = agent.printers.lock();
    auto it = printers->find(printer_id);
    if (it == printers->end()) return;
    PrinterEntry& entry = it->second;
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
    entry.status = std::move(status);
  }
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

// The monitor does not poll yet: printers keep the status they were created with.
Task<> monitor_printer(std::shared_ptr<Agent> agent, PrinterConfig config,
                       CancellationToken token) {
  (void)agent;
  (void)config;
  (void)token;
  co_return;
}

}  // namespace dira::core
