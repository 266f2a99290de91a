// The agent's lifecycle: its creation, its start, the tasks of a link, requested discovery and
// its stop. It starts the loops, so it sits above all of them; the agent record below knows none.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// Makes the agent; its first snapshot is published when this returns. Needs no runtime and does
// its file work synchronously on the calling thread.
std::expected<std::shared_ptr<Agent>, std::string> create_agent(AgentOptions options);

// Cleans the jobs folder, starts the link's tasks when linked, and the local-applications loop.
// Must be called on a thread of the runtime.
void start_agent(const std::shared_ptr<Agent>& agent);

// Starts the tasks of a new link under a fresh link token (ending those of an earlier one).
// Must be called on a thread of the runtime.
void start_dira_tasks(const std::shared_ptr<Agent>& agent);

// Cancels the root token and the current link token; does not wait. Any thread.
void stop_agent(const std::shared_ptr<Agent>& agent);

// One discovery pass as a task of its own. Must be called on a thread of the runtime.
void rescan(const std::shared_ptr<Agent>& agent);

}  // namespace dira::core
