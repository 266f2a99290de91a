#include "monitor.hpp"

namespace dira::core {

// The monitor does not poll yet: printers keep the status they were created with.
Task<> monitor_printer(std::shared_ptr<Agent> agent, PrinterConfig config,
                       CancellationToken token) {
  (void)agent;
  (void)config;
  (void)token;
  co_return;
}

}  // namespace dira::core
