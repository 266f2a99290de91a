// Taking up again, after a restart or on a new link, the prints that were being started or
// watched.
#pragma once

#include <memory>
#include <utility>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// Claims every print of config.json that was being started or watched, before anything else of
// the new link can run those jobs, and starts a task that takes each one up. A print whose job
// has ended in this process already is dropped from config.json.
void take_up_prints(const std::shared_ptr<Agent>& agent);

// The task of one claimed print: waits for its printer to be configured, then watches the print
// to its end. A print that was being started is first looked for on the printer; when the printer
// shows nothing of it, the job is run again from its start. A printer that never comes drops the
// print from config.json.
Task<> resume_watched_jobs(std::shared_ptr<Agent> agent, WatchedJob job,
                           std::pair<CancellationToken, CancellationToken> claim,
                           bool start_unconfirmed = false);

}  // namespace dira::core
