// A linked agent for benchmarks, as a paired computer starts it: a throwaway home with the link
// in config.json, the link's token and the printers' credentials in a secret store in memory, the
// program's own adapters and clients, and no discovery pass on the network.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/store.hpp"
#include "platform/async/runtime.hpp"

namespace dira::bench {

struct LinkedAgentSetup {
  std::string service_url{};
  std::string token{};
  // Printer id and the credentials the service gave for it.
  std::vector<std::pair<std::string, core::Credentials>> credentials{};
  // The pace of the watches of prints, when a benchmark needs their ends taken in sooner.
  std::optional<Duration> watch_every{};
};

// Writes the link into `home` (which becomes TILLERFORM_DIRA_HOME for the whole process and the
// programs it starts): config.json, and the link's token and the printers' credentials into
// `secrets`, made for the profile's folders (a store in memory, or the program's secrets.json).
std::expected<core::AgentDirs, std::string> link_home(
    const std::filesystem::path& home, const LinkedAgentSetup& setup,
    const std::function<std::shared_ptr<core::SecretStore>(const core::AgentDirs&)>& secrets);

// Makes the agent in `home`, its secrets in memory.
std::expected<std::shared_ptr<core::Agent>, std::string> make_linked_agent(
    const std::filesystem::path& home, const LinkedAgentSetup& setup);

// Starts the agent on the runtime, as the application's start task does.
void start_on(platform::Runtime& runtime, const std::shared_ptr<core::Agent>& agent);

// Stops the agent and lets its tasks wind down, so that nothing of it runs on afterwards.
void stop_and_drop(platform::Runtime& runtime, std::shared_ptr<core::Agent>& agent);

}  // namespace dira::bench
