// The tray's menu, title and tooltip, made afresh from each snapshot.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/config/config.hpp"
#include "app/src/tray.hpp"
#include "dira-core/src/watch.hpp"

namespace dira::app {

namespace {

// Gives the part after the printer's name in its status line. The text for an idle printer depends
// on its kind, and only the printing text is put together from optional values.
std::string status_text(const core::PrinterView& printer) {
  using core::PrinterState;
  switch (printer.state) {
    case PrinterState::Idle:
      return printer.kind == core::PrinterKind::BambuConnect ? "through Bambu Connect" : "ready";
    case PrinterState::Printing: {
      std::string text = "printing";
      // Percentage and time left are added independently, so either may be missing: progress 0.42
      // with no time left gives "printing 42%", and with neither the text is just "printing".
      if (printer.progress) text += fmt::format(" {}%", progress_percent(*printer.progress));
      if (printer.time_left_seconds) {
        text += fmt::format(", {} left", core::format_duration(*printer.time_left_seconds));
      }
      return text;
    }
    case PrinterState::Paused:
      return "paused";
    case PrinterState::Finished:
      return "finished";
    case PrinterState::Error:
      return "needs attention";
    case PrinterState::Offline:
      return "can't reach it";
    case PrinterState::NeedsApproval:
      return "press Allow in OctoPrint";
  }
  return "";
}

}  // namespace

// Link state is decided first, and the connection is looked at only once linked. An unlinked or
// pairing program therefore never reports a connection problem here.
std::string tray_header(const core::StateSnapshot& snapshot) {
  using core::ConnectionState;
  switch (snapshot.dira) {
    case core::DiraState::Unlinked:
      return "Not linked to Tillerform";
    case core::DiraState::Pairing:
      return "Waiting for you to approve in the browser";
    case core::DiraState::Linked:
      break;
  }
  switch (snapshot.connection) {
    case ConnectionState::Online:
      // Online without an account name: the window says "To your account" in the same place.
      return snapshot.account ? fmt::format("Linked as {}", snapshot.account->name)
                              : std::string("Linked to Tillerform");
    case ConnectionState::Connecting:
      return "Connecting to Tillerform\u2026";
    case ConnectionState::Offline:
      return "Can't reach Tillerform, trying again";
  }
  return "";
}

std::string printer_status_line(const core::PrinterView& printer) {
  return fmt::format("{}: {}", printer.name, status_text(printer));
}

// Turns a fraction into a whole percentage, rounding halves away from zero: 0.125 becomes 12.5 and
// then 13. Values outside 0 to 1 are not clamped to 0 to 100, so 1.5 gives 150.
std::int64_t progress_percent(double progress) {
  double percent = std::round(progress * 100.0);
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(percent)) return 0;
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  // 2^63 is exact in a double, so the comparisons do not round the limits.
  if (percent >= 9223372036854775808.0) return highest;
  // Converting a double that does not fit the integer type is undefined behaviour, so both ends,
  // infinities included, are settled before the cast.
  if (percent <= -9223372036854775808.0) return lowest;
  return static_cast<std::int64_t>(percent);
}

// Shows the highest progress among the printers now printing, or nothing when none of them reports
// any. With printers at 0.2 and 0.7 the title is "70%".
std::optional<std::string> tray_title(const core::StateSnapshot& snapshot) {
  std::optional<double> furthest;
  bool any_known = false;
  for (const auto& printer : snapshot.printers) {
    if (printer.state != core::PrinterState::Printing || !printer.progress) continue;
    // Set before the NaN test, so a printer whose progress is NaN still produces a title: if no
    // other has a usable number, it reads "0%".
    any_known = true;
    double p = *printer.progress;
    if (std::isnan(p)) continue;
    if (!furthest || p > *furthest) furthest = p;
  }
  if (!any_known) return std::nullopt;
  return fmt::format("{}%", furthest ? progress_percent(*furthest) : 0);
}

// Takes the first printing printer in the snapshot's order, with or without known progress. It may
// differ from the one behind the title: with 20% listed before 70%, the tooltip describes the 20%
// printer.
std::string tray_tooltip(const core::StateSnapshot& snapshot) {
  for (const auto& printer : snapshot.printers) {
    if (printer.state == core::PrinterState::Printing) return printer_status_line(printer);
  }
  return std::string(kProductName);
}

// Builds the whole menu from its arguments and keeps nothing between calls. The printer section
// and the unlink item appear only when linked, while the update item depends on the pending
// version alone.
shell::Menu tray_menu(const core::StateSnapshot& snapshot,
                      const std::optional<std::string>& pending_version, bool start_at_login) {
  using shell::CheckItem;
  using shell::MenuItem;
  using shell::Separator;
  const bool linked = snapshot.dira == core::DiraState::Linked;
  shell::Menu menu;
  menu.emplace_back(MenuItem{"header", tray_header(snapshot), false});
  menu.emplace_back(Separator{});
  if (linked) {
    for (const auto& printer : snapshot.printers) {
      // The prefix keeps a printer's id from colliding with the fixed ids, such as a printer whose
      // id is "quit".
      menu.emplace_back(MenuItem{"printer:" + printer.id, printer_status_line(printer), false});
    }
    if (snapshot.printers.empty()) menu.emplace_back(MenuItem{"none", "No printers yet", false});
    menu.emplace_back(Separator{});
    menu.emplace_back(MenuItem{"open_printers", "Open Printers page", true});
    menu.emplace_back(MenuItem{"add_printer", "Add a printer\u2026", true});
    // Turned off while a scan is already running, so the state must be refreshed when the scan
    // ends for it to come back.
    menu.emplace_back(MenuItem{"scan", "Look for printers again", !snapshot.scanning});
  } else {
    menu.emplace_back(MenuItem{"dira", "Link to Tillerform\u2026", true});
  }
  menu.emplace_back(Separator{});
  if (pending_version) {
    menu.emplace_back(MenuItem{"install_update", "Install update " + *pending_version, true});
  }
  menu.emplace_back(CheckItem{"start_at_login", "Start at login", true, start_at_login});
  menu.emplace_back(MenuItem{"show", "Show window", true});
  if (linked) menu.emplace_back(MenuItem{"unlink", "Unlink this computer", true});
  menu.emplace_back(Separator{});
  menu.emplace_back(MenuItem{"quit", "Quit Tillerform Dira", true});
  return menu;
}

}  // namespace dira::app
