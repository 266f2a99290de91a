// The report loop: the agent's state and its jobs' status changes, posted to the service.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

Task<> report_loop(std::shared_ptr<Agent> agent, CancellationToken link);

}  // namespace dira::core
