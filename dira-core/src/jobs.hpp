// The bookkeeping of this process's jobs: the claim that lets one task run a job, its release when
// the task ends, and the jobs that have ended here, which never run again in this process.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// The job token (a child of the link token, or of a token of its own when no link is held) and
// the link token; nothing when the job runs already or has finished in this process.
std::optional<std::pair<CancellationToken, CancellationToken>> claim_job(Agent& agent,
                                                                         const std::string& job_id);

// The same for a print that a new link takes up. A claim whose token is cancelled belongs to a
// task that is ending, such as the watch of the link this one replaced, and is taken over.
std::optional<std::pair<CancellationToken, CancellationToken>> claim_for_resumption(
    Agent& agent, const std::string& job_id);

// Drops the job's claim from `running_jobs` when it is still the one made with `job_token`.
void release_job(Agent& agent, const std::string& job_id, const CancellationToken& job_token);

// Records that the job has ended in this process; true only the first time.
bool mark_finished(Agent& agent, const std::string& job_id);

// Whether the job has ended in this process.
[[nodiscard]] bool has_finished(Agent& agent, const std::string& job_id);

}  // namespace dira::core
