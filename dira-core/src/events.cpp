#include "events.hpp"

namespace dira::core {

// The stream is not read yet.
Task<> events_loop(std::shared_ptr<Agent> agent, CancellationToken link) {
  (void)agent;
  (void)link;
  co_return;
}

}  // namespace dira::core
