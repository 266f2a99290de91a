// What the tray shows for a snapshot: menu entries and their ids, header, printer lines, title
// and tooltip.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/tray.hpp"

namespace dira::app {
namespace {

// One line per entry: "id|label|enabled" ("check:" first for a check item), "---" a separator.
std::vector<std::string> lines(const shell::Menu& menu) {
  // The suffixes mark the exceptions: an enabled item and an unchecked check item end after the
  // label, a disabled item ends in "|off" and a checked one in "|on".
  std::vector<std::string> out;
  for (const auto& entry : menu) {
    if (std::holds_alternative<shell::Separator>(entry)) {
      out.emplace_back("---");
    } else if (const auto* item = std::get_if<shell::MenuItem>(&entry)) {
      out.push_back(item->id + "|" + item->label + (item->enabled ? "" : "|off"));
    } else {
      // Whatever is neither a separator nor a plain item must be a check item; std::get throws for
      // any other kind of entry, so a new kind needs a branch of its own.
      const auto& check = std::get<shell::CheckItem>(entry);
      out.push_back("check:" + check.id + "|" + check.label + (check.checked ? "|on" : ""));
    }
  }
  return out;
}

// Builds a printer from the fields the tray tests vary. The default kind is Moonraker because a
// Bambu Connect printer gets a different status line, as the linked menu below shows.
core::PrinterView printer(std::string id, std::string name, core::PrinterState state,
                          std::optional<double> progress = std::nullopt,
                          std::optional<std::uint64_t> left = std::nullopt,
                          core::PrinterKind kind = core::PrinterKind::Moonraker) {
  return core::PrinterView{.id = std::move(id),
                           .name = std::move(name),
                           .kind = kind,
                           .model = std::nullopt,
                           .state = state,
                           .progress = progress,
                           .time_left_seconds = left,
                           .job_name = std::nullopt,
                           .message = std::nullopt};
}

TEST(TrayMenu, UnlinkedAndPairing) {
  core::StateSnapshot s;
  const std::vector<std::string> unlinked{"header|Not linked to Tillerform|off",
                                          "---",
                                          "dira|Link to Tillerform\u2026",
                                          "---",
                                          "check:start_at_login|Start at login",
                                          "show|Show window",
                                          "---",
                                          "quit|Quit Tillerform Dira"};
  // The second argument is the version of a waiting update and the third says whether start at
  // login is on. Without an update there is no install entry, and an unlinked computer gets no
  // printer, scan or unlink entries.
  EXPECT_EQ(lines(tray_menu(s, std::nullopt, false)), unlinked);

  s.dira = core::DiraState::Pairing;
  // Pairing changes the header but keeps the link entry in place, so the checks by index rely on
  // the same layout as the list above.
  auto pairing = lines(tray_menu(s, std::nullopt, true));
  EXPECT_EQ(pairing[0], "header|Waiting for you to approve in the browser|off");
  EXPECT_EQ(pairing[2], "dira|Link to Tillerform\u2026");
  EXPECT_EQ(pairing[4], "check:start_at_login|Start at login|on");
}

TEST(TrayMenu, LinkedWithPrintersScanningAndAnUpdate) {
  core::StateSnapshot s;
  s.dira = core::DiraState::Linked;
  s.connection = core::ConnectionState::Online;
  s.account = core::Account{"Ada"};
  s.scanning = true;
  // 0.42 gives 42%, and 3900 seconds are 65 minutes, shown as 1 h 5 min. The second printer is
  // idle, yet its line names Bambu Connect instead of saying "ready", so here the kind outweighs
  // the state.
  s.printers = {printer("a", "Workshop", core::PrinterState::Printing, 0.42, 3900),
                printer("b", "Garage", core::PrinterState::Idle, std::nullopt, std::nullopt,
                        core::PrinterKind::BambuConnect)};
  const std::vector<std::string> expected{"header|Linked as Ada|off",
                                          "---",
                                          "printer:a|Workshop: printing 42%, 1 h 5 min left|off",
                                          "printer:b|Garage: through Bambu Connect|off",
                                          "---",
                                          "open_printers|Open Printers page",
                                          "add_printer|Add a printer\u2026",
                                          "scan|Look for printers again|off",
                                          "---",
                                          "install_update|Install update 0.2.0",
                                          "check:start_at_login|Start at login",
                                          "show|Show window",
                                          "unlink|Unlink this computer",
                                          "---",
                                          "quit|Quit Tillerform Dira"};
  // While a scan is running its entry stays in the menu but is disabled, so the entries around it
  // do not move.
  EXPECT_EQ(lines(tray_menu(s, std::string("0.2.0"), false)), expected);

  // With no printers a disabled "none" line takes their place, so the separator follows at index
  // 3. The scan entry at index 6 is enabled again, and with no update the check item comes
  // straight after the next separator, at index 8.
  s.printers.clear();
  s.scanning = false;
  auto empty = lines(tray_menu(s, std::nullopt, false));
  EXPECT_EQ(empty[2], "none|No printers yet|off");
  EXPECT_EQ(empty[3], "---");
  EXPECT_EQ(empty[6], "scan|Look for printers again");
  EXPECT_EQ(empty[8], "check:start_at_login|Start at login");
}

TEST(TrayMenu, HeaderByLinkAndConnection) {
  core::StateSnapshot s;
  s.dira = core::DiraState::Linked;
  s.connection = core::ConnectionState::Connecting;
  EXPECT_EQ(tray_header(s), "Connecting to Tillerform\u2026");
  s.connection = core::ConnectionState::Offline;
  // An account name does not help while the service is out of reach: the connection decides the
  // header first, and the name is used once online.
  s.account = core::Account{"Ada"};
  EXPECT_EQ(tray_header(s), "Can't reach Tillerform, trying again");
  s.connection = core::ConnectionState::Online;
  // Linked and online but without an account, the header falls back to a text with no name in it.
  s.account.reset();
  EXPECT_EQ(tray_header(s), "Linked to Tillerform");
}

TEST(TrayStatus, PrinterLines) {
  using core::PrinterState;
  struct Case {
    core::PrinterView printer;
    std::string line;
  };
  // Percent and time left are each dropped when absent. The time is cut to whole minutes: 59
  // seconds are under a minute, 7200 give 2 h with no minutes part, and 3720 are 62 minutes, so 1
  // h 2 min.
  const Case cases[] = {
      {printer("1", "Workshop", PrinterState::Printing, std::nullopt, 59),
       "Workshop: printing, under a minute left"},
      {printer("1", "Workshop", PrinterState::Printing, 0.5, 7200),
       "Workshop: printing 50%, 2 h left"},
      {printer("1", "Workshop", PrinterState::Printing, 0.1, 3720),
       "Workshop: printing 10%, 1 h 2 min left"},
      {printer("1", "Workshop", PrinterState::Printing), "Workshop: printing"},
      {printer("1", "Workshop", PrinterState::Idle), "Workshop: ready"},
      {printer("1", "W", PrinterState::Paused), "W: paused"},
      {printer("1", "W", PrinterState::Finished), "W: finished"},
      {printer("1", "W", PrinterState::Error), "W: needs attention"},
      {printer("1", "W", PrinterState::Offline), "W: can't reach it"},
      {printer("1", "W", PrinterState::NeedsApproval), "W: press Allow in OctoPrint"},
  };
  for (const auto& c : cases) EXPECT_EQ(printer_status_line(c.printer), c.line);
}

TEST(TrayStatus, PercentRoundsHalvesAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.005 is half a percent and becomes 1, and -0.005 becomes -1, while 0.0049 stays at 0. Values
  // above 1.0 are not capped, so 1.5 gives 150. NaN gives 0 and huge values stop at the limits of
  // the integer, since converting an out-of-range double directly is undefined in C++.
  const std::pair<double, std::int64_t> cases[] = {
      {0.005, 1},
      {0.0049, 0},
      {0.425, 43},
      {1.0, 100},
      {1.5, 150},
      {-0.005, -1},
      {nan, 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()}};
  for (auto [progress, percent] : cases) EXPECT_EQ(progress_percent(progress), percent) << progress;
}

TEST(TrayStatus, TitleFromTheFurthestPrintTooltipFromTheFirst) {
  using core::PrinterState;
  core::StateSnapshot s;
  EXPECT_EQ(tray_title(s), std::nullopt);
  EXPECT_EQ(tray_tooltip(s), "Tillerform Dira");

  // The paused printer is furthest at 0.90 but is not printing, so the title takes 70% from the
  // second one. The tooltip goes by list order instead and describes the first.
  s.printers = {printer("a", "First", PrinterState::Printing, 0.30),
                printer("b", "Second", PrinterState::Printing, 0.70),
                printer("c", "Paused", PrinterState::Paused, 0.90)};
  EXPECT_EQ(tray_title(s), "70%");
  EXPECT_EQ(tray_tooltip(s), "First: printing 30%");

  // A print of unknown progress gives no title at all, but the tooltip can still name it.
  s.printers = {printer("a", "Blind", PrinterState::Printing)};
  EXPECT_EQ(tray_title(s), std::nullopt);
  EXPECT_EQ(tray_tooltip(s), "Blind: printing");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.printers = {printer("a", "A", PrinterState::Printing, nan)};
  EXPECT_EQ(tray_title(s), "0%");
  // NaN compares false with every number, so a simple search for the largest value could get stuck
  // on it when it comes first. The real 20% must win.
  s.printers.push_back(printer("b", "B", PrinterState::Printing, 0.2));
  EXPECT_EQ(tray_title(s), "20%");
}

}  // namespace
}  // namespace dira::app
