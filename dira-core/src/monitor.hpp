// The printer monitor: one task per configured printer that keeps its live status.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

// Runs until `token` is cancelled.
Task<> monitor_printer(std::shared_ptr<Agent> agent, PrinterConfig config, CancellationToken token);

}  // namespace dira::core
