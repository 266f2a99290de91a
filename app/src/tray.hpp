// The tray: its menu, title and tooltip made from one snapshot, and what its items and icon do.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/src/app.hpp"

namespace dira::app {

// ---- What the tray shows (no display needed) ----

// The disabled first line of the menu.
std::string tray_header(const core::StateSnapshot& snapshot);
// "{name}: {status}", for the printer's menu line and the tooltip.
std::string printer_status_line(const core::PrinterView& printer);
// Progress times 100, rounded half away from zero; not a number gives 0.
std::int64_t progress_percent(double progress);
// "{}%" of the furthest print, or none when nothing prints with a known progress.
std::optional<std::string> tray_title(const core::StateSnapshot& snapshot);
// The first printing printer's line, else the product name.
std::string tray_tooltip(const core::StateSnapshot& snapshot);
shell::Menu tray_menu(const core::StateSnapshot& snapshot,
                      const std::optional<std::string>& pending_version, bool start_at_login);

// ---- The tray of the running program (main thread) ----

std::optional<std::string> pending_update_version(const shell::App& app);
std::expected<shell::Menu, std::string> build_tray_menu(const shell::App& app,
                                                        const core::StateSnapshot& snapshot);
void refresh_tray(const shell::App& app, const core::StateSnapshot& snapshot);

void handle_tray_menu(const shell::App& app, const std::string& item_id);
void handle_tray_icon(const shell::App& app, const shell::TrayIconEvent& event);
// Stops the agent and ends the process with exit code 0.
void quit_app(const shell::App& app);

Task<> tray_scan_task(std::shared_ptr<core::Agent> agent);
Task<> tray_unlink_task(std::shared_ptr<core::Agent> agent);

}  // namespace dira::app
