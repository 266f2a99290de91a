/*
 * Decides whether a job may run, from two records on the `Agent`: claims in `running_jobs` and
 * ended ids in `finished_jobs`. A task claims the id first; at its end `mark_finished` has to come
 * before `release_job`, or a claim made in between would find neither record and run the job
 * again.
 */
#include "dira-core/src/jobs.hpp"

namespace dira::core {

namespace {

std::optional<std::pair<CancellationToken, CancellationToken>> claim(Agent& agent,
                                                                     const std::string& job_id,
                                                                     bool take_over_ending) {
  // Held until the return, so that the checks and the insertion are one step and two callers can't
  // both claim an id. The locks of `finished_jobs` and `dira_token` are taken inside it; taking
  // them in the opposite order elsewhere could deadlock.
  auto running = agent.running_jobs.lock();
  if (auto it = running->find(job_id); it != running->end()) {
    if (!take_over_ending || !it->second.is_cancelled()) return std::nullopt;
    running->erase(it);
  }
  if (has_finished(agent, job_id)) return std::nullopt;
  const CancellationToken link =
      agent.dira_token.with([](const std::optional<CancellationToken>& held) {
        return held.value_or(CancellationToken());
      });
  CancellationToken job = link.child();
  running->emplace(job_id, job);
  return std::pair{std::move(job), link};
}

}  // namespace

std::optional<std::pair<CancellationToken, CancellationToken>> claim_job(
    Agent& agent, const std::string& job_id) {
  return claim(agent, job_id, false);
}

std::optional<std::pair<CancellationToken, CancellationToken>> claim_for_resumption(
    Agent& agent, const std::string& job_id) {
  return claim(agent, job_id, true);
}

void release_job(Agent& agent, const std::string& job_id, const CancellationToken& job_token) {
  // Only this job's own claim goes: after the link was forgotten, a new link may have claimed
  // the same id again while the job's task was still ending.
  agent.running_jobs.with([&](auto& jobs) {
    if (auto it = jobs.find(job_id); it != jobs.end() && it->second == job_token) jobs.erase(it);
  });
}

bool mark_finished(Agent& agent, const std::string& job_id) {
  // `insert` reports whether the id was new, so of several callers exactly one gets true.
  return agent.finished_jobs.with([&](auto& finished) { return finished.insert(job_id).second; });
}

bool has_finished(Agent& agent, const std::string& job_id) {
  return agent.finished_jobs.with([&](const auto& finished) { return finished.contains(job_id); });
}

}  // namespace dira::core
