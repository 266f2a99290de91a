/*
 * Builds an agent that is already linked to a service, and starts and stops it. link_home prepares
 * the home: it writes the settings and puts the token and credentials in a secret store;
 * make_linked_agent calls it with a store in memory and creates the agent on top. The caller then
 * uses start_on and, at the end, stop_and_drop, which also stops the runtime. A failure while
 * preparing the home is returned as text and no agent is made.
 */
#include "bench/kit/linked_agent.hpp"

#include <stdlib.h>

#include "dira-core/src/lifecycle.hpp"
#include "platform/url/url.hpp"
#include "tests/core/doubles.hpp"

namespace dira::bench {

std::expected<core::AgentDirs, std::string> link_home(
    const std::filesystem::path& home, const LinkedAgentSetup& setup,
    const std::function<std::shared_ptr<core::SecretStore>(const core::AgentDirs&)>& secrets) {
  ::setenv("TILLERFORM_DIRA_HOME", home.c_str(), 1);
  // The profile is derived from the service's URL and names both the folders and the secrets
  // below, so the URL has to parse before anything is written.
  auto url = platform::Url::parse(setup.service_url);
  if (!url) return std::unexpected("the service's URL does not parse");
  const std::string profile = core::profile_for(*url);
  auto dirs = core::agent_dirs(profile);
  if (!dirs) return std::unexpected(dirs.error());
  std::error_code ec;
  std::filesystem::create_directories(dirs->config_dir, ec);
  if (ec) return std::unexpected(ec.message());
  const core::Settings settings{.agent_id = "agent-1", .account = core::Account{"Bench"}};
  if (auto saved = core::save_settings(settings, dirs->config_dir / "config.json"); !saved) {
    return std::unexpected(saved.error());
  }
  auto store = secrets(*dirs);
  // Every key starts with the profile: the token goes under "/token" and each printer's
  // credentials under "/printer/" and its id.
  if (!store->set(profile + "/token", setup.token)) {
    return std::unexpected("the link's token could not be stored");
  }
  for (const auto& [id, credentials] : setup.credentials) {
    if (!store->set(profile + "/printer/" + id, core::write_credentials(credentials))) {
      return std::unexpected("a printer's credentials could not be stored");
    }
  }
  return dirs;
}

std::expected<std::shared_ptr<core::Agent>, std::string> make_linked_agent(
    const std::filesystem::path& home, const LinkedAgentSetup& setup) {
  // One store serves both sides: link_home fills it through the lambda, and the agent gets the
  // same object in its options and finds the secrets there.
  auto store = std::make_shared<core::testing::MemoryStore>();
  auto dirs = link_home(home, setup, [&](const core::AgentDirs&) { return store; });
  if (!dirs) return std::unexpected(dirs.error());

  core::AgentOptions options;
  options.server_url = setup.service_url;
  options.version = "0.1.2";
  options.device_name = "Bench";
  options.opener = std::make_shared<core::testing::FakeOpener>();
  options.secrets = store;
  // A pass would search the whole network around this machine; benchmarks search none.
  options.timings.discovery_pass = [](Duration) -> Task<core::Discovery> {
    co_return core::Discovery{};
  };
  // One pace goes to both watch timings; when it is unset, both keep their defaults.
  if (setup.watch_every) {
    options.timings.watch_every = *setup.watch_every;
    options.timings.watch_fresh_every = *setup.watch_every;
  }
  return core::create_agent(std::move(options));
}

void start_on(platform::Runtime& runtime, const std::shared_ptr<core::Agent>& agent) {
  // The coroutine takes the pointer by value, so its frame holds the agent for as long as it runs.
  auto start = [](std::shared_ptr<core::Agent> a) -> Task<> {
    core::start_agent(a);
    co_return;
  };
  runtime.block_on(start(agent));
}

// The pointer is taken by reference so that the caller's own hold on the agent is released, after
// the runtime has stopped.
void stop_and_drop(platform::Runtime& runtime, std::shared_ptr<core::Agent>& agent) {
  core::stop_agent(agent);
  // The tasks end at their next wait; the runtime's stop gives them the time to.
  runtime.stop();
  agent.reset();
}

}  // namespace dira::bench
