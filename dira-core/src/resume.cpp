#include "resume.hpp"

#include "printers.hpp"
#include "runner.hpp"
#include "snapshot.hpp"
#include "watch.hpp"

namespace dira::core {

namespace {

bool claim_is_ending(Agent& agent, const std::string& job_id) {
  return agent.running_jobs.with([&](const auto& jobs) {
    auto it = jobs.find(job_id);
    return it != jobs.end() && it->second.is_cancelled();
  });
}

}  // namespace

Task<> resume_watched_jobs(std::shared_ptr<Agent> agent, WatchedJob job) {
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
    // Nothing cancels this wait: a stopping agent ends the task with the runtime.
    co_await agent->timings.sleep(agent->timings.resume_look_every, CancellationToken());
  }

  if (!config) {
    make_runner_host(agent)->unwatch(job.job_id);
    co_return;
  }

  // The job may run already, for instance when the service sent it again as a job event. A claim
  // whose token is cancelled belongs to a task that is ending, such as the watch of a link that a
  // new link replaced: the print is taken up once that task has let the claim go.
  std::optional<std::pair<CancellationToken, CancellationToken>> claimed;
  for (;;) {
    claimed = claim_job(*agent, job.job_id);
    if (claimed || !claim_is_ending(*agent, job.job_id) || Clock::now() > deadline) break;
    co_await agent->timings.sleep(agent->timings.resume_look_every, CancellationToken());
  }
  if (!claimed) co_return;
  auto [job_token, link_token] = std::move(*claimed);
  const std::string job_id = job.job_id;
  {
    Runner runner = new_runner(agent, link_token);
    auto adapter = adapter_for(*agent, *config);
    co_await watch_job(runner, std::move(job), config->name, std::move(adapter), job_token, true);
  }
  release_job(*agent, job_id, job_token);
  publish_state(*agent);
}

}  // namespace dira::core
