// Watching a started print to its end, and the outcome's report and notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dira-core/src/runner.hpp"

namespace dira::core {

Task<> watch_job(Runner& runner, WatchedJob job, std::string printer_name,
                 std::shared_ptr<PrinterAdapter> adapter, CancellationToken job_token,
                 bool resumed);

// What became of a print that was being sent to its printer when the program last stopped.
enum class StartFound {
  Watched,     // the printer had it: it was watched to its end
  NotStarted,  // the printer shows nothing of it: the job can be run again
  LinkGone,    // the link went away before the printer could tell
};

// Asks the printer, as often as a watch reads it, whether it prints the job's file (or has
// printed it), and if so watches it to its end as a resumed print.
Task<StartFound> take_up_start(Runner& runner, WatchedJob job, std::string printer_name,
                               std::shared_ptr<PrinterAdapter> adapter,
                               CancellationToken job_token);

void finish_watch(RunnerHost& host, const WatchedJob& job, std::string_view printer_name,
                  JobStatus status, std::optional<double> progress,
                  std::optional<std::string> error);

// "under a minute", "{} min", "{} h", "{} h {} min".
std::string format_duration(std::uint64_t seconds);

}  // namespace dira::core
