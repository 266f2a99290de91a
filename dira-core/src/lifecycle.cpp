#include "dira-core/src/lifecycle.hpp"

#include <fmt/format.h>

#include "dira-core/src/adapters/factory.hpp"
#include "dira-core/src/discovery/refresh.hpp"
#include "dira-core/src/events.hpp"
#include "dira-core/src/jobs.hpp"
#include "dira-core/src/local_apps.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/report.hpp"
#include "dira-core/src/resume.hpp"
#include "dira-core/src/runner_host.hpp"
#include "dira-core/src/snapshot.hpp"
#include "platform/io/folders.hpp"

namespace dira::core {

namespace {

// Connections the printers' client keeps open: one per printer of a large farm, with room for
// the probes of a discovery pass.
constexpr std::size_t kPrinterConnections = 1024;

}  // namespace

std::expected<std::shared_ptr<Agent>, std::string> create_agent(AgentOptions options) {
  auto api =
      ApiClient::create(options.server_url, options.version, options.timings.service_call_limit);
  if (!api) return std::unexpected(api.error().text());

  auto dirs = agent_dirs(profile_for((*api)->base()));
  if (!dirs) return std::unexpected(dirs.error());
  // The folders hold the link's token and the printers' secrets when there is no keyring.
  for (const auto& folder : {dirs->config_dir, dirs->cache_dir}) {
    if (auto error = platform::create_private_folders(folder)) {
      return std::unexpected(error.message());
    }
  }

  auto secrets = options.secrets ? options.secrets : choose_secret_store(*dirs);
  Settings settings = load_settings(dirs->config_dir / "config.json");

  std::optional<std::string> token;
  if (auto stored = secrets->get(fmt::format("{}/token", dirs->profile)); stored && *stored) {
    token = std::move(**stored);
  }
  // Linked only with both a token and an account; a token alone stays in the store, unsent.
  const bool linked = token && settings.account;
  if (linked) (*api)->set_token(token);

  // Every printer keeps its connection between polls, also on a farm whose monitors come round
  // one after another.
  auto printer_http = http::HttpClient::create({.user_agent = std::string(kPrinterUserAgent),
                                                .connect_timeout = std::chrono::seconds(5),
                                                .kept_connections = kPrinterConnections});
  if (!printer_http) return std::unexpected(printer_http.error().text());

  auto adapters = options.adapter_factory
                      ? options.adapter_factory(*printer_http, options.opener)
                      : std::make_shared<PrinterAdapterFactory>(*printer_http, options.opener);

  AgentState state;
  state.account = linked ? settings.account : std::nullopt;
  state.dira = linked ? DiraState::Linked : DiraState::Unlinked;
  state.connection = ConnectionState::Offline;

  auto agent = std::make_shared<Agent>(Agent::Parts{
      .server = std::move(options.server_url),
      .version = std::move(options.version),
      .device_name = std::move(options.device_name),
      .dirs = std::move(*dirs),
      .discovery_timeout = options.discovery_timeout,
      .opener = std::move(options.opener),
      .api = std::move(*api),
      .secrets = std::move(secrets),
      .printer_http = std::move(*printer_http),
      .adapters = std::move(adapters),
      .settings = std::move(settings),
      .state = std::move(state),
      .timings = options.timings,
  });
  // Outcomes a crash kept from the service go out with the first report of the link, and their
  // jobs are over in this process as in the one that ended them.
  const auto pending = agent->settings.with([](const Settings& s) { return s.pending_outcomes; });
  for (const auto& outcome : pending) mark_finished(*agent, outcome.id);
  agent->job_reports.with([&](auto& queue) {
    for (const auto& outcome : pending) queue_job_report(queue, outcome);
  });
  refresh_local_apps(*agent);
  publish_state(*agent);
  return agent;
}

void start_agent(const std::shared_ptr<Agent>& agent) {
  clean_jobs_folder(agent->jobs_dir());
  if (is_linked(*agent)) start_dira_tasks(agent);
  spawn_task(local_apps_loop(agent), "local applications loop");
}

void start_dira_tasks(const std::shared_ptr<Agent>& agent) {
  auto link = agent->root_token.child();
  auto earlier = agent->dira_token.with([&](auto& slot) { return std::exchange(slot, link); });
  if (earlier) earlier->cancel();
  // The printers stay configured across the change of link, but their monitors ended with the
  // earlier link's token; an unchanged printer list would never start them again.
  monitor_under_link(agent, link);
  // Claimed before the events loop can act on the service's job list, which may still show
  // these jobs as queued or sending: they must never be started a second time.
  take_up_prints(agent);
  spawn_task(events_loop(agent, link), "events loop");
  spawn_task(report_loop(agent, link), "report loop");
  spawn_task(discovery_loop(agent, link), "discovery loop");
}

void stop_agent(const std::shared_ptr<Agent>& agent) {
  agent->root_token.cancel();
  if (auto link =
          agent->dira_token.with([](auto& slot) { return std::exchange(slot, std::nullopt); })) {
    link->cancel();
  }
}

void rescan(const std::shared_ptr<Agent>& agent) {
  spawn_task(refresh_printers(agent), "rescan");
}

}  // namespace dira::core
