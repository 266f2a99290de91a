// Finding Bambu Connect and the slicers installed on this computer.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

// One detection; publishes and wakes the report loop when the result changed.
void refresh_local_apps(Agent& agent);

// A detection every `timings.local_apps_every` until the root token is cancelled.
Task<> local_apps_loop(std::shared_ptr<Agent> agent);

}  // namespace dira::core
