#include "discovery/refresh.hpp"

namespace dira::core {

// The network is not searched yet: a pass finds nothing and changes nothing.
Task<> refresh_printers(std::shared_ptr<Agent> agent) {
  (void)agent;
  co_return;
}

}  // namespace dira::core
