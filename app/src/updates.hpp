// Keeping the program up to date: the check cycle every six hours, the update that waits for the
// user (deb and rpm packages), the immediate install of other kinds, and the install from the tray.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/src/app.hpp"

namespace dira::app {

// The compiled configuration gives the program's own (app/config: 30 s, then six hours).
struct UpdateTimings {
  Duration first_wait{};
  Duration between_cycles{};
};

// Where a downloaded update goes: it waits for the user's "Install update", or is installed now.
enum class AfterDownload { Wait, InstallNow };
AfterDownload after_download(shell::BundleType bundle);

// What one check cycle needs; `update_checker` fills it from the app, tests with fakes.
struct UpdateCycle {
  std::function<std::expected<std::shared_ptr<shell::Updater>, std::string>()> make_updater{};
  shell::BundleType bundle = shell::BundleType::Unknown;
  std::shared_ptr<PendingUpdate> pending{};
  std::function<void(const std::string& title, const std::string& body)> notify{};
  std::function<void()> refresh_tray{};
};

enum class CycleEnd { Continue, Installed };
// One cycle: skipped while an update waits; otherwise check, download, then keep or install.
Task<CycleEnd> run_update_cycle(const UpdateCycle& cycle);

// Runs for the life of the process; ends only after an immediate install.
Task<> update_checker(shell::App app, UpdateTimings timings);

// On a thread of its own: installs and restarts, or puts the update back for another try.
void install_pending_update(const shell::App& app, DownloadedUpdate update);

}  // namespace dira::app
