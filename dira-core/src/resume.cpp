#include "dira-core/src/resume.hpp"

#include "dira-core/src/jobs.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/runner.hpp"
#include "dira-core/src/snapshot.hpp"
#include "dira-core/src/watch.hpp"

namespace dira::core {

void take_up_prints(const std::shared_ptr<Agent>& agent) {
  const auto [watched, starting] = agent->settings.with([](const Settings& s) {
    return std::pair{s.watched_jobs, s.starting_jobs};
  });
  const auto take_up = [&](const WatchedJob& job, bool start_unconfirmed) {
    auto claim = claim_for_resumption(*agent, job.job_id);
    if (!claim) {
      // Ended here already, so its outcome went out with it; a running job keeps its entry.
      if (has_finished(*agent, job.job_id)) {
        make_runner_host(agent)->unwatch(job.job_id);
      }
      return;
    }
    spawn_task(resume_watched_jobs(agent, job, std::move(*claim), start_unconfirmed),
               "resume job " + job.job_id);
  };
  for (const auto& job : watched) take_up(job, false);
  for (const auto& job : starting) take_up(job, true);
}

Task<> resume_watched_jobs(std::shared_ptr<Agent> agent, WatchedJob job,
                           std::pair<CancellationToken, CancellationToken> claim,
                           bool start_unconfirmed) {
  auto [job_token, link_token] = std::move(claim);
  const std::string job_id = job.job_id;
  const auto deadline = Clock::now() + agent->timings.resume_deadline;
  // The configured printers arrive from the service once the events stream has connected.
  std::optional<PrinterConfig> config;
  for (;;) {
    config = agent->printers.with([&](const auto& printers) -> std::optional<PrinterConfig> {
      auto it = printers.find(job.printer_id);
      if (it == printers.end()) return std::nullopt;
      return it->second.config;
    });
    if (config || Clock::now() > deadline) break;
    if (!co_await agent->timings.sleep(agent->timings.resume_look_every, link_token)) break;
  }

  bool unlinked = false;
  if (!config) {
    // A link that went away leaves the print to the next start, or has forgotten it itself.
    if (!link_token.is_cancelled()) make_runner_host(agent)->unwatch(job_id);
  } else {
    Runner runner = new_runner(agent, link_token);
    auto adapter = adapter_for(*agent, *config);
    if (!start_unconfirmed) {
      co_await watch_job(runner, std::move(job), config->name, std::move(adapter), job_token, true);
    } else if (co_await take_up_start(runner, std::move(job), config->name, std::move(adapter),
                                      job_token) == StartFound::NotStarted) {
      // The file never got to the printer: the job starts over, as the service still lists it.
      runner.host->unwatch(job_id);
      unlinked = co_await run_job(runner, job_id, job_token);
    }
  }
  release_job(*agent, job_id, job_token);
  publish_state(*agent);
  agent->report_wakeup.notify();
  if (unlinked && !link_token.is_cancelled()) forget_dira(*agent, true);
}

}  // namespace dira::core
