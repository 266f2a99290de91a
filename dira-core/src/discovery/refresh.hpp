// One discovery pass and what it changes in the agent.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

Task<> refresh_printers(std::shared_ptr<Agent> agent);

}  // namespace dira::core
