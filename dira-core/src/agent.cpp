#include "agent.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "adapters/factory.hpp"
#include "discovery/refresh.hpp"
#include "events.hpp"
#include "local_apps.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/io/folders.hpp"
#include "platform/io/home.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "printers.hpp"
#include "report.hpp"
#include "resume.hpp"
#include "runner_host.hpp"

namespace dira::core {

const std::string_view kPrinterUserAgent = "Tillerform-Dira/" DIRA_VERSION;
// Connections the printers' client keeps open: one per printer of a large farm, with room for
// the probes of a discovery pass.
constexpr std::size_t kPrinterConnections = 1024;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The store of TILLERFORM_DIRA_SECRETS, or the keyring when it answers, else the private file. The
// keyring has the file behind it for what it cannot store.
std::shared_ptr<SecretStore> choose_store(const AgentDirs& dirs) {
  const auto secrets_json = dirs.config_dir / "secrets.json";
  auto choice = env("TILLERFORM_DIRA_SECRETS");
  if (choice && !platform::text::is_valid(*choice)) choice.reset();
  auto keyring = std::make_shared<KeyringStore>();
  if (choice == "keychain") return std::make_shared<KeyringWithFileStore>(keyring, secrets_json);
  if (choice == "file") return std::make_shared<FileStore>(secrets_json);
  if (auto probe = keyring->get("probe"); probe)
    return std::make_shared<KeyringWithFileStore>(keyring, secrets_json);
  else {
    log::warn(kStoreTarget, "no keychain ({}), keeping secrets in a private file", probe.error());
  }
  return std::make_shared<FileStore>(secrets_json);
}

}  // namespace

struct Agent::Parts {
  std::string server;
  std::string version;
  std::string device_name;
  AgentDirs dirs;
  Duration discovery_timeout;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<http::HttpClient> printer_http;
  std::shared_ptr<AdapterFactory> adapters;
  Settings settings;
  AgentState state;
  AgentTimings timings;
};

Agent::Agent(Parts parts)
    : server(std::move(parts.server)),
      version(std::move(parts.version)),
      device_name(std::move(parts.device_name)),
      dirs(std::move(parts.dirs)),
      discovery_timeout(parts.discovery_timeout),
      opener(std::move(parts.opener)),
      api(std::move(parts.api)),
      secrets(std::move(parts.secrets)),
      printer_http(std::move(parts.printer_http)),
      adapters(std::move(parts.adapters)),
      state_tx(StateSnapshot{.server = server, .device_name = device_name}),
      settings(std::move(parts.settings)),
      state(std::move(parts.state)),
      timings(parts.timings) {}

std::string Agent::token_entry() const {
  return fmt::format("{}/token", dirs.profile);
}

std::string Agent::printer_entry(std::string_view printer_id) const {
  return fmt::format("{}/printer/{}", dirs.profile, printer_id);
}

std::string profile_for(const platform::Url& url) {
  // An empty host (file:///...) names no host either; it must not give every such service one
  // empty profile and the token entry "/token".
  std::string raw = url.host() && !url.host()->empty() ? std::string(*url.host()) : "server";
  if (url.port()) raw += fmt::format("-{}", *url.port());
  std::string profile;
  profile.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (std::isalnum(c) || c == '-' || c == '.') {
      profile += static_cast<char>(c);
      ++i;
      continue;
    }
    // One '-' per character, whatever its length in bytes.
    profile += '-';
    ++i;
    while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
  }
  return profile;
}

std::expected<AgentDirs, std::string> agent_dirs(std::string profile) {
  std::filesystem::path config_base, cache_base;
  if (auto own = env("TILLERFORM_DIRA_HOME")) {
    config_base = std::filesystem::path(*own) / "config";
    cache_base = std::filesystem::path(*own) / "cache";
  } else {
    auto home = platform::home_folder();
    if (!home) return std::unexpected("no home folder");
    config_base = platform::xdg_base_folder("XDG_CONFIG_HOME", *home, ".config") / kAppIdentifier;
    cache_base = platform::xdg_base_folder("XDG_CACHE_HOME", *home, ".cache") / kAppIdentifier;
  }
  AgentDirs dirs{
      .profile = profile, .config_dir = config_base / profile, .cache_dir = cache_base / profile};
  return dirs;
}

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

  auto secrets = options.secrets ? options.secrets : choose_store(*dirs);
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

  const auto jobs_dir = dirs->cache_dir / "jobs";
  auto adapters =
      options.adapter_factory
          ? options.adapter_factory(jobs_dir, *printer_http, options.opener)
          : std::make_shared<PrinterAdapterFactory>(jobs_dir, *printer_http, options.opener);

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
  agent->finished_jobs.with([&](auto& finished) {
    for (const auto& outcome : pending) finished.insert(outcome.id);
  });
  agent->job_reports.with([&](auto& queue) {
    for (const auto& outcome : pending) queue_job_report(queue, outcome);
  });
  refresh_local_apps(*agent);
  publish_state(*agent);
  return agent;
}

void spawn_task(Task<> task, std::string what) {
  auto ex = platform::current_executor();
  if (!ex) {
    log::error(kAgentTarget, "{} must start on the runtime; it did not start", what);
    return;
  }
  platform::spawn(*ex, std::move(task), std::move(what));
}

void clean_jobs_folder(const std::filesystem::path& jobs_dir,
                       std::chrono::system_clock::time_point now) {
  constexpr auto max_age = std::chrono::seconds(604800);
  std::error_code error;
  // Stepped with error codes: the folder may vanish or fail to read part way, and the clean-up
  // then just stops; it must never keep the agent from starting.
  for (std::filesystem::directory_iterator it(jobs_dir, error), end; !error && it != end;
       it.increment(error)) {
    const auto& entry = *it;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) continue;
    if (now - modified <= max_age) continue;
    std::error_code ignored;
    if (S_ISLNK(st.st_mode)) {
      std::filesystem::remove(entry.path(), ignored);
    } else if (S_ISDIR(st.st_mode)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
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

bool is_linked(Agent& agent) {
  return agent.state.with([](const AgentState& s) { return s.dira == DiraState::Linked; });
}

void rescan(const std::shared_ptr<Agent>& agent) {
  spawn_task(refresh_printers(agent), "rescan");
}

StateSnapshot current_state(Agent& agent) {
  return agent.state_tx.borrow();
}

void set_start_at_login(Agent& agent, bool enabled) {
  auto settings = agent.settings.lock();
  settings->start_at_login = enabled;
  if (auto saved = save_settings(*settings, agent.config_json()); !saved) {
    log::warn(kAgentTarget, "couldn't save settings: {}", saved.error());
  }
}

std::string service_url(const ApiClient& api, std::string_view path) {
  return api.api_url(path).text();
}

Task<> discovery_loop(std::shared_ptr<Agent> agent, CancellationToken link) {
  for (;;) {
    co_await refresh_printers(agent);
    const bool waited = co_await agent->timings.sleep(agent->timings.discovery_every, link);
    if (!waited) co_return;
  }
}

}  // namespace dira::core
