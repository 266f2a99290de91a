// The events stream loop: the service's server-sent events while the computer is linked.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

Task<> events_loop(std::shared_ptr<Agent> agent, CancellationToken link);

}  // namespace dira::core
