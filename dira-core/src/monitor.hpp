// The printer monitor: one task per configured printer that keeps its live status.
#pragma once

#include <memory>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// Runs until `token` is cancelled.
Task<> monitor_printer(std::shared_ptr<Agent> agent, PrinterConfig config, CancellationToken token);

// Applies a printer's status: stores it, tells the user once when a printer that answered can no
// longer be reached, and publishes and wakes the report loop when it changed.
void set_printer_status(Agent& agent, const std::string& printer_id, PrinterStatus status);

}  // namespace dira::core
