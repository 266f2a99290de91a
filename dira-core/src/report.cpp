#include "report.hpp"

namespace dira::core {

// Nothing is reported yet.
Task<> report_loop(std::shared_ptr<Agent> agent, CancellationToken link) {
  (void)agent;
  (void)link;
  co_return;
}

}  // namespace dira::core
