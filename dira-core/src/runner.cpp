#include "runner.hpp"

#include "snapshot.hpp"

namespace dira::core {

// Until the runner is built a claimed job only holds its claim: it waits here for its runner and
// gives the claim up when it is cancelled.
Task<> job_task(std::shared_ptr<Agent> agent, std::string job_id, CancellationToken job_token,
                CancellationToken link_token) {
  (void)link_token;
  co_await job_token.cancelled();
  agent->running_jobs.with([&](auto& jobs) {
    if (auto it = jobs.find(job_id); it != jobs.end() && it->second == job_token) jobs.erase(it);
  });
  publish_state(*agent);
}

}  // namespace dira::core
