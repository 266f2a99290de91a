// Watching a started print to its end, and the outcome's report and notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runner.hpp"

namespace dira::core {

Task<> watch_job(Runner& runner, WatchedJob job, std::string printer_name,
                 std::shared_ptr<PrinterAdapter> adapter, CancellationToken job_token,
                 bool resumed);

void finish_watch(RunnerHost& host, const WatchedJob& job, std::string_view printer_name,
                  JobStatus status, std::optional<double> progress,
                  std::optional<std::string> error);

// "under a minute", "{} min", "{} h", "{} h {} min".
std::string format_duration(std::uint64_t seconds);

}  // namespace dira::core
