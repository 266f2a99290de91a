#include "snapshot.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "agent.hpp"

namespace dira::core {

std::string lower_case(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string ascii(text);
    std::ranges::transform(ascii, ascii.begin(), [](unsigned char c) { return std::tolower(c); });
    return ascii;
  }
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
  return lowered ? std::string(lowered.get()) : std::string(text);
}

void publish_state(Agent& agent) {
  StateSnapshot next;
  std::uint64_t built = 0;
  {
    auto state = agent.state.lock();
    built = ++agent.snapshots_built;
    next.printers = agent.printers.with([](const auto& printers) {
      std::vector<PrinterView> views;
      views.reserve(printers.size());
      for (const auto& [id, entry] : printers) {
        views.push_back(PrinterView{.id = entry.config.id,
                                    .name = entry.config.name,
                                    .kind = entry.config.kind,
                                    .model = entry.config.model,
                                    .state = entry.status.state,
                                    .progress = entry.status.progress,
                                    .time_left_seconds = entry.status.time_left,
                                    .job_name = entry.status.job_name,
                                    .message = entry.status.message});
      }
      return views;
    });
    sort_by_name(next.printers);
    agent.local_apps.with([&](const LocalApps& apps) {
      next.bambu_connect = apps.bambu_connect;
      for (const auto& installed : apps.slicers) next.slicers.push_back(installed.slicer);
    });
    next.server = agent.server;
    next.device_name = agent.device_name;
    next.dira = state->dira;
    next.pairing = state->pairing;
    next.pairing_error = state->pairing_error;
    next.account = state->account;
    next.connection = state->connection;
    next.discovered = state->discovered;
    next.scanning = state->scanning;
    next.scanned_once = state->scanned_once;
    next.unlinked_by_server = state->unlinked_by_server;
    next.active_jobs = agent.running_jobs.with([](const auto& jobs) { return jobs.size(); });
  }
  next.bambu_connect_for_this_os = false;
  agent.state_tx.modify([&](StateSnapshot& current) {
    // A build that reaches the channel after a newer one did is older news: dropped.
    if (built < agent.snapshot_taken) return false;
    agent.snapshot_taken = built;
    if (current == next) return false;
    current = std::move(next);
    return true;
  });
}

}  // namespace dira::core
