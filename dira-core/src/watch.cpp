#include "watch.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/log/log.hpp"

namespace dira::core {

namespace {

// A printing report goes out when the progress moved by this much since the last one...
constexpr double kProgressStep = 0.005;
// ...or the time left by this many seconds.
constexpr std::uint64_t kTimeLeftStep = 60;
// A print that vanished this close to its end is taken as finished.
constexpr double kNearlyDone = 0.99;

struct Reported {
  std::optional<double> progress{};
  std::optional<std::uint64_t> time_left{};
};

bool worth_reporting(const PrinterStatus& status, const std::optional<Reported>& last) {
  if (!last) return true;
  const double progress_moved =
      std::fabs(status.progress.value_or(0.0) - last->progress.value_or(0.0));
  const std::uint64_t now_left = status.time_left.value_or(0);
  const std::uint64_t was_left = last->time_left.value_or(0);
  const std::uint64_t left_moved = now_left > was_left ? now_left - was_left : was_left - now_left;
  return progress_moved >= kProgressStep || left_moved >= kTimeLeftStep;
}

}  // namespace

Task<> watch_job(Runner& runner, WatchedJob job, std::string printer_name,
                 std::shared_ptr<PrinterAdapter> adapter, CancellationToken job_token,
                 bool resumed) {
  RunnerHost& host = *runner.host;
  bool seen_printing = false;
  // The printer said, while still printing, that the print is being stopped (OctoPrint's
  // "Cancelling"); an idle printer without an outcome afterwards ended it by that cancel.
  bool seen_stopping = false;
  const auto watch_started = Clock::now();
  std::optional<double> last_seen_progress;
  std::optional<Reported> last_reported;

  const auto finish = [&](JobStatus status, std::optional<std::string> error) {
    finish_watch(host, job, printer_name, status, last_seen_progress, std::move(error));
  };

  for (;;) {
    // A fresh print is read more often until it shows up, so that its start is seen soon.
    const Duration pause = seen_printing || resumed
                               ? runner.poll_interval
                               : std::min(runner.poll_interval, runner.timings.watch_fresh_every);
    const bool waited = co_await runner.timings.sleep(pause, job_token);
    if (!waited) break;

    auto read = co_await status_with_limit(adapter, runner.timings.status_limit);
    if (!read) continue;
    if (!*read) {
      log::debug(kRunnerTarget, "{}: {}", printer_name, read->error().text());
      continue;
    }
    const PrinterStatus& status = **read;
    host.printer_status(job.printer_id, status);

    const bool started_or_resumed = seen_printing || resumed;
    bool start_check = false;
    switch (status.state) {
      case PrinterState::Printing:
      case PrinterState::Paused: {
        seen_printing = true;
        if (status.outcome == PrintOutcome::Stopped) seen_stopping = true;
        if (status.progress) last_seen_progress = status.progress;
        if (worth_reporting(status, last_reported)) {
          auto report = JobReport::make(job.job_id, JobStatus::Printing);
          report.progress = status.progress;
          report.time_left_seconds = status.time_left;
          host.job_update(std::move(report));
          last_reported = Reported{.progress = status.progress, .time_left = status.time_left};
        }
        break;
      }
      case PrinterState::Finished:
        if (!started_or_resumed) {
          start_check = true;
          break;
        }
        finish(JobStatus::Done, std::nullopt);
        co_return;
      case PrinterState::Idle:
        if (!started_or_resumed) {
          start_check = true;
          break;
        }
        if (status.outcome == PrintOutcome::Finished) {
          finish(JobStatus::Done, std::nullopt);
        } else if (status.outcome == PrintOutcome::Error) {
          finish(JobStatus::Failed, status.message);
        } else if (status.outcome == PrintOutcome::Stopped || seen_stopping) {
          finish(JobStatus::Cancelled, std::nullopt);
        } else if (last_seen_progress && *last_seen_progress >= kNearlyDone) {
          finish(JobStatus::Done, std::nullopt);
        } else if (resumed) {
          finish(JobStatus::Failed,
                 "Tillerform Dira restarted during the print and couldn't tell how it ended");
        } else {
          finish(JobStatus::Failed, fmt::format("{} stopped the print", printer_name));
        }
        co_return;
      case PrinterState::Error:
        finish(JobStatus::Failed, status.message
                                      ? *status.message
                                      : fmt::format("{} reported an error", printer_name));
        co_return;
      case PrinterState::Offline:
      case PrinterState::NeedsApproval:
        // An unreachable printer is waited for as long as it takes; it may come back with the
        // print done.
        break;
    }
    if (start_check && Clock::now() - watch_started > runner.start_deadline) {
      finish(JobStatus::Failed, fmt::format("{} didn't start the print", printer_name));
      co_return;
    }
  }

  // The link went away (forgotten, or the agent is stopping): the print is left to whoever
  // takes up the watched job next, so nothing is reported and the record stays.
  if (runner.dira_token.is_cancelled()) co_return;
  auto cancelled = co_await adapter->cancel();
  if (cancelled) {
    finish(JobStatus::Cancelled, std::nullopt);
  } else {
    finish(JobStatus::Failed, fmt::format("Couldn't cancel: {}",
                                          adapter_error_message(cancelled.error(), printer_name)));
  }
}

void finish_watch(RunnerHost& host, const WatchedJob& job, std::string_view printer_name,
                  JobStatus status, std::optional<double> progress,
                  std::optional<std::string> error) {
  JobReport report = JobReport::make(job.job_id, status);
  report.progress = status == JobStatus::Done ? std::optional<double>(1.0) : progress;
  report.error = error;
  host.job_update(std::move(report));
  host.unwatch(job.job_id);

  const std::uint64_t now = now_unix();
  const std::uint64_t duration = now > job.started_at_unix ? now - job.started_at_unix : 0;
  switch (status) {
    case JobStatus::Done:
      host.notify(fmt::format("Finished on {}", printer_name),
                  fmt::format("{} ({})", job.file_name, format_duration(duration)));
      break;
    case JobStatus::Failed:
      host.notify(fmt::format("Print failed on {}", printer_name), error.value_or(job.file_name));
      break;
    case JobStatus::Cancelled:
      host.notify(fmt::format("Cancelled on {}", printer_name), job.file_name);
      break;
    default:
      break;
  }
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return "under a minute";
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds % 3600) / 60;
  if (minutes == 0) return fmt::format("{} h", hours);
  return fmt::format("{} h {} min", hours, minutes);
}

}  // namespace dira::core
