// Taking up again, after a restart, the prints that were being watched.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

// Waits for the watched job's printer to be configured, then claims the job and watches the
// print to its end; a printer that never comes drops the watched job from config.json.
Task<> resume_watched_jobs(std::shared_ptr<Agent> agent, WatchedJob job);

}  // namespace dira::core
