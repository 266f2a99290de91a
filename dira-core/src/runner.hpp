// The job runner: one task per claimed job, from fetching it to its outcome.
#pragma once

#include <memory>
#include <string>

#include "agent.hpp"

namespace dira::core {

// The task of one claimed job. It removes the job from `running_jobs` when it ends.
Task<> job_task(std::shared_ptr<Agent> agent, std::string job_id, CancellationToken job_token,
                CancellationToken link_token);

}  // namespace dira::core
