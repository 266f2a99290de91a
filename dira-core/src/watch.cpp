#include "dira-core/src/watch.hpp"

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

constexpr std::string_view kRestartedSentence =
    "Tillerform Dira restarted during the print and couldn't tell how it ended";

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

bool running(const PrinterStatus& status) {
  return status.state == PrinterState::Printing || status.state == PrinterState::Paused;
}

// The printer names a file, and it is `file`.
bool names(const PrinterStatus& status, std::string_view file) {
  return status.job_name && *status.job_name == file;
}

// The printer names a file, and it is another one: whatever it shows is another print's.
bool names_other(const PrinterStatus& status, std::string_view file) {
  return status.job_name && !status.job_name->empty() && *status.job_name != file;
}

// How a watch ends.
struct Outcome {
  JobStatus status = JobStatus::Done;
  std::optional<std::string> error{};
};

// What a watch has learnt of its print.
struct Watching {
  std::string printer_name;
  // The name the file has on the printer.
  std::string file;
  bool resumed = false;
  bool seen_printing = false;
  // The printer said, while still printing, that the print is being stopped (OctoPrint's
  // "Cancelling"); an idle printer without an outcome afterwards ended it by that cancel.
  bool seen_stopping = false;
  std::optional<double> last_seen_progress{};

  [[nodiscard]] bool started_or_resumed() const { return seen_printing || resumed; }

  // A print that went without the printer telling how it ended.
  [[nodiscard]] Outcome vanished() const {
    if (last_seen_progress && *last_seen_progress >= kNearlyDone) return {};
    if (resumed) return {JobStatus::Failed, std::string(kRestartedSentence)};
    return {JobStatus::Failed, fmt::format("{} stopped the print", printer_name)};
  }

  // The end the printer shows of a print it no longer runs; nothing while it shows none.
  [[nodiscard]] std::optional<Outcome> shown_end(const PrinterStatus& status) const {
    switch (status.state) {
      case PrinterState::Finished:
        return Outcome{};
      case PrinterState::Error:
        return Outcome{JobStatus::Failed, status.message
                                              ? *status.message
                                              : fmt::format("{} reported an error", printer_name)};
      case PrinterState::Idle:
        if (status.outcome == PrintOutcome::Finished) return Outcome{};
        if (status.outcome == PrintOutcome::Error)
          return Outcome{JobStatus::Failed, status.message};
        if (status.outcome == PrintOutcome::Stopped || seen_stopping) {
          return Outcome{JobStatus::Cancelled};
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // The printer shows another file: this print is over, and the printer now tells of the next.
  // Its end is what anybody last read of this file there, when that was an end.
  [[nodiscard]] Outcome taken_over(RunnerHost& host, const std::string& printer_id,
                                   const PrinterStatus& now) {
    const auto mine = host.last_seen(printer_id, file);
    log::debug(kRunnerTarget, "{} shows {} in place of {}; last seen of it: {}", printer_name,
               now.job_name.value_or(""), file,
               mine ? wire_name(mine->state) : std::string_view("nothing"));
    if (mine) {
      if (auto end = shown_end(*mine)) return *end;
      if (running(*mine) && mine->progress &&
          (!last_seen_progress || *mine->progress > *last_seen_progress)) {
        last_seen_progress = mine->progress;
      }
    }
    return vanished();
  }
};

}  // namespace

Task<> watch_job(Runner& runner, WatchedJob job, std::string printer_name,
                 std::shared_ptr<PrinterAdapter> adapter, CancellationToken job_token,
                 bool resumed) {
  RunnerHost& host = *runner.host;
  Watching w{
      .printer_name = printer_name, .file = printer_file_name(job.file_name), .resumed = resumed};
  const auto watch_started = Clock::now();
  std::optional<Reported> last_reported;

  const auto finish = [&](const Outcome& outcome) {
    finish_watch(host, job, printer_name, outcome.status, w.last_seen_progress, outcome.error);
  };

  for (;;) {
    // A fresh print is read more often until it shows up, so that its start is seen soon.
    const Duration pause = w.started_or_resumed() ? runner.timings.watch_every
                                                  : std::min(runner.timings.watch_every,
                                                             runner.timings.watch_fresh_every);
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

    // Whatever the printer shows of another file belongs to another print; following it would
    // report that print's progress and end as this one's.
    if (names_other(status, w.file)) {
      finish(w.taken_over(host, job.printer_id, status));
      co_return;
    }
    bool start_check = false;
    switch (status.state) {
      case PrinterState::Printing:
      case PrinterState::Paused: {
        w.seen_printing = true;
        if (status.outcome == PrintOutcome::Stopped) w.seen_stopping = true;
        if (status.progress) w.last_seen_progress = status.progress;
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
        // A printer that shows our own file finished has printed it, even when no reading ever
        // caught it printing (a short print, or readings that went unanswered meanwhile).
        if (!w.started_or_resumed() && !names(status, w.file)) {
          start_check = true;
          break;
        }
        finish(Outcome{});
        co_return;
      case PrinterState::Idle:
        if (w.started_or_resumed()) {
          finish(w.shown_end(status).value_or(w.vanished()));
          co_return;
        }
        if (names(status, w.file) && status.outcome == PrintOutcome::Finished) {
          finish(Outcome{});
          co_return;
        }
        start_check = true;
        break;
      case PrinterState::Error:
        finish(*w.shown_end(status));
        co_return;
      case PrinterState::Offline:
      case PrinterState::NeedsApproval:
        // An unreachable printer is waited for as long as it takes; it may come back with the
        // print done.
        break;
    }
    if (start_check && Clock::now() - watch_started > runner.timings.start_deadline) {
      finish(Outcome{JobStatus::Failed, fmt::format("{} didn't start the print", printer_name)});
      co_return;
    }
  }

  // The link went away (forgotten, or the agent is stopping): the print is left to whoever
  // takes up the watched job next, so nothing is reported and the record stays.
  if (runner.dira_token.is_cancelled()) co_return;

  // The service cancelled the job. The printer is asked to stop only while it runs this print:
  // one that has ended already may have made way for another job's, which a cancel would stop.
  const auto couldnt_cancel = [&](const AdapterError& error) {
    finish(Outcome{JobStatus::Failed,
                   fmt::format("Couldn't cancel: {}", adapter_error_message(error, printer_name))});
  };
  auto read = co_await status_with_limit(adapter, runner.timings.status_limit);
  if (!read) {
    couldnt_cancel(AdapterError::unreachable("the printer didn't answer"));
    co_return;
  }
  if (!*read) {
    couldnt_cancel(read->error());
    co_return;
  }
  const PrinterStatus& status = **read;
  host.printer_status(job.printer_id, status);
  if (names_other(status, w.file)) {
    finish(w.taken_over(host, job.printer_id, status));
    co_return;
  }
  switch (status.state) {
    case PrinterState::Printing:
    case PrinterState::Paused:
      // Already being stopped (from the printer's own page): asking again would be refused.
      if (status.outcome == PrintOutcome::Stopped) {
        finish(Outcome{JobStatus::Cancelled});
        co_return;
      }
      break;
    case PrinterState::Finished:
    case PrinterState::Idle:
    case PrinterState::Error:
      if (w.started_or_resumed() || names(status, w.file)) {
        finish(w.shown_end(status).value_or(w.vanished()));
      } else {
        // The print never showed: there is nothing of this job's to stop.
        finish(Outcome{JobStatus::Cancelled});
      }
      co_return;
    case PrinterState::Offline:
    case PrinterState::NeedsApproval:
      // What it runs is not known; the cancel says whether it could be reached at all.
      break;
  }
  auto cancelled = co_await adapter->cancel();
  if (cancelled) {
    finish(Outcome{JobStatus::Cancelled});
  } else {
    couldnt_cancel(cancelled.error());
  }
}

Task<StartFound> take_up_start(Runner& runner, WatchedJob job, std::string printer_name,
                               std::shared_ptr<PrinterAdapter> adapter,
                               CancellationToken job_token) {
  const std::string file = printer_file_name(job.file_name);
  for (;;) {
    auto read = co_await status_with_limit(adapter, runner.timings.status_limit);
    if (read && *read) {
      const PrinterStatus& status = **read;
      runner.host->printer_status(job.printer_id, status);
      // A printer that names no file can only say that it prints; that print is taken for this
      // one rather than risk printing the file twice.
      const bool nameless = !status.job_name || status.job_name->empty();
      const bool ours = names(status, file) || (nameless && running(status));
      if (ours && (running(status) || status.state == PrinterState::Finished || status.outcome)) {
        runner.host->watch(job);
        co_await watch_job(runner, std::move(job), std::move(printer_name), std::move(adapter),
                           std::move(job_token), true);
        co_return StartFound::Watched;
      }
      if (status.state != PrinterState::Offline && status.state != PrinterState::NeedsApproval) {
        co_return StartFound::NotStarted;
      }
    }
    // A printer that cannot say is asked again, as a watch would.
    if (!co_await runner.timings.sleep(runner.timings.watch_every, job_token)) {
      co_return runner.dira_token.is_cancelled() ? StartFound::LinkGone : StartFound::NotStarted;
    }
  }
}

void finish_watch(RunnerHost& host, const WatchedJob& job, std::string_view printer_name,
                  JobStatus status, std::optional<double> progress,
                  std::optional<std::string> error) {
  JobReport report = JobReport::make(job.job_id, status);
  report.progress = status == JobStatus::Done ? std::optional<double>(1.0) : progress;
  report.error = error;
  // The outcome takes the watched job's place in config.json in one save.
  host.job_update(std::move(report));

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
