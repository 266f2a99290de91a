/*
 * Looks for updates at intervals, downloads what it finds, and either installs it at once or holds
 * it until the user asks. The endless loop in update_checker hands its callbacks and shared state
 * to run_update_cycle, and the result of each cycle decides whether the loop goes on.
 * PendingUpdate is the meeting point with the tray: a cycle fills it under its mutex, and
 * install_pending_update refills it when an install fails. Failures are logged and not passed on,
 * so a failed cycle is simply followed by another after the usual wait.
 */
#include "app/src/updates.hpp"

#include "app/src/emitter.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"

namespace dira::app {

// Every type other than deb and rpm, Unknown included, is installed at once.
AfterDownload after_download(shell::BundleType bundle) {
  return bundle == shell::BundleType::Deb || bundle == shell::BundleType::Rpm
             ? AfterDownload::Wait
             : AfterDownload::InstallNow;
}

Task<CycleEnd> run_update_cycle(const UpdateCycle& cycle) {
  {
    // The inner block releases the lock before the first co_await, so the mutex is never held
    // while the coroutine is suspended.
    std::lock_guard lock(cycle.pending->mutex);
    // A waiting update is offered until it is installed; a newer release can wait for that.
    if (cycle.pending->content) co_return CycleEnd::Continue;
  }
  auto updater = cycle.make_updater();
  if (!updater) {
    log::info(kAppTarget, "updater: {}", updater.error());
    co_return CycleEnd::Continue;
  }
  auto checked = co_await (*updater)->check();
  if (!checked) {
    log::info(kAppTarget, "update check: {}", checked.error());
    co_return CycleEnd::Continue;
  }
  // The check succeeded but found no newer release, so there is nothing to log.
  if (!*checked) co_return CycleEnd::Continue;
  shell::Update update = std::move(**checked);
  auto bytes = co_await (*updater)->download(update);
  if (!bytes) {
    log::info(kAppTarget, "update download: {}", bytes.error());
    co_return CycleEnd::Continue;
  }
  log::info(kAppTarget, "downloaded update {}", update.version);

  if (after_download(cycle.bundle) == AfterDownload::Wait) {
    // Copied first because the update is moved into the pending slot below, and the notification
    // still needs the version.
    const std::string version = update.version;
    {
      // Released before the callbacks run, so a callback that takes the same mutex cannot
      // deadlock.
      std::lock_guard lock(cycle.pending->mutex);
      cycle.pending->content = DownloadedUpdate{std::move(update), std::move(*bytes)};
    }
    if (cycle.notify) {
      cycle.notify("Tillerform Dira update ready",
                   "Choose Install update in the menu to get version " + version + ".");
    }
    if (cycle.refresh_tray) cycle.refresh_tray();
    co_return CycleEnd::Continue;
  }
  if (auto installed = (*updater)->install(update, *bytes); !installed) {
    log::warn(kAppTarget, "update install: {}", installed.error());
    // The downloaded bytes are dropped here, so the next cycle checks and downloads again.
    co_return CycleEnd::Continue;
  }
  co_return CycleEnd::Installed;
}

Task<> update_checker(shell::App app, UpdateTimings timings) {
  UpdateCycle cycle;
  cycle.make_updater = [app] { return app.updater(); };
  cycle.bundle = app.bundle_type();
  cycle.pending = app.state<PendingUpdate>();
  // With nowhere to keep a waiting update, the checker ends before its first cycle.
  if (!cycle.pending) co_return;
  cycle.notify = [app](const std::string& title, const std::string& body) {
    if (auto notifications = app.notifications()) (void)notifications->show(title, body);
  };
  cycle.refresh_tray = [app] { schedule_tray_refresh(app); };

  co_await platform::sleep_for(timings.first_wait);
  for (;;) {
    auto end = co_await run_update_cycle(cycle);
    if (end == CycleEnd::Installed) co_return;
    // The wait starts when a cycle ends, so a long download pushes the next check back by as much.
    co_await platform::sleep_for(timings.between_cycles);
  }
}

void install_pending_update(const shell::App& app, DownloadedUpdate update) {
  auto updater = app.updater();
  // A failure to get the updater is folded into the same result as a failed install, so both take
  // the path below that puts the update back.
  std::expected<void, std::string> installed =
      updater ? (*updater)->install(update.update, update.bytes)
              : std::expected<void, std::string>(std::unexpected(updater.error()));
  if (installed) {
    // The agent is stopped only once the install has succeeded; after a failure it keeps running.
    if (auto agent = agent_of(app)) core::stop_agent(agent);
    app.restart();
  }
  log::warn(kAppTarget, "update install: {}", installed.error());
  if (auto pending = app.state<PendingUpdate>()) {
    std::lock_guard lock(pending->mutex);
    pending->content = std::move(update);
  }
  // Comes after the update is back in place, so that the rebuilt menu can offer it again.
  schedule_tray_refresh(app);
}

}  // namespace dira::app
