#include "dira-core/src/snapshot.hpp"

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include "dira-core/src/agent.hpp"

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

namespace {

// Brings the channel's list of printers up to the table's views; true when anything changed.
bool catch_up(std::vector<PrinterView>& shown, PrinterTable::Views views) {
  if (views.whole) {
    if (shown == views.all) return false;
    shown = std::move(views.all);
    return true;
  }
  bool changed = false;
  for (auto& [index, view] : views.changed) {
    // The channel's list has the table's order: only these builds change it, one at a time, each
    // taking every change since the one before.
    assert(index < shown.size() && shown[index].id == view.id);
    if (shown[index] == view) continue;
    shown[index] = std::move(view);
    changed = true;
  }
  return changed;
}

}  // namespace

void publish_state(Agent& agent) {
  // A build that begins after this call's change was made shows it, so once such a build has
  // reached the channel there is nothing left for this call to do.
  const std::uint64_t asked = ++agent.publications_asked;
  std::lock_guard publishing(agent.publishing);
  if (agent.publications_served >= asked) return;
  agent.publications_served = agent.publications_asked.load();

  // Everything but the printers is copied whole; of the printers, only what changed.
  StateSnapshot next;
  PrinterTable::Views printers;
  {
    auto state = agent.state.lock();
    printers = agent.printers.with([](PrinterTable& table) { return table.take_views(); });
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
    // The value is changed in place: the printers by the views that changed, the rest compared
    // whole (with the printers set aside, so that the comparison does not walk them).
    std::vector<PrinterView> shown = std::exchange(current.printers, {});
    const bool printers_changed = catch_up(shown, std::move(printers));
    const bool rest_changed = !(current == next);
    if (rest_changed) current = std::move(next);
    current.printers = std::move(shown);
    return printers_changed || rest_changed;
  });
}

}  // namespace dira::core
