#include "local_apps.hpp"

namespace dira::core {

// Nothing is detected yet: the agent keeps the empty record it was made with.
void refresh_local_apps(Agent& agent) {
  (void)agent;
}

Task<> local_apps_loop(std::shared_ptr<Agent> agent) {
  (void)agent;
  co_return;
}

}  // namespace dira::core
