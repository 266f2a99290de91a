// The one core object of the print agent: its folders, settings, secret store and clients, and
// the state it publishes. Its lifecycle, which starts the loops, is in lifecycle.hpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/agent_records.hpp"
#include "dira-core/src/api.hpp"
#include "dira-core/src/discovery/discovery.hpp"
#include "dira-core/src/launcher.hpp"
#include "dira-core/src/printer_table.hpp"
#include "dira-core/src/records.hpp"
#include "dira-core/src/settings.hpp"
#include "dira-core/src/snapshot.hpp"
#include "dira-core/src/store.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "platform/async/select.hpp"
#include "platform/async/wake_signal.hpp"
#include "platform/async/watch.hpp"

namespace dira::core {

using platform::CancellationToken;
using platform::Guarded;

inline constexpr std::string_view kAgentTarget = "dira_core::agent";
inline constexpr std::string_view kStoreTarget = "dira_core::store";

// The reverse-domain identifier of the application; the last folder of its configuration and
// cache folders.
inline constexpr std::string_view kAppIdentifier = "com.tillerform.dira";

// "Tillerform-Dira/{version}", the printers' user agent, fixed when the program is built.
extern const std::string_view kPrinterUserAgent;

struct Notification {
  std::string title{};
  std::string body{};
  friend bool operator==(const Notification&, const Notification&) = default;
};

// The waits of the agent's loops. Tests shorten them; the program uses the defaults.
struct AgentTimings {
  Duration discovery_every = std::chrono::seconds(300);
  Duration local_apps_every = std::chrono::seconds(600);
  // What one second of the service's own counts (pairing `interval` and `expiresIn`) lasts.
  Duration service_second = std::chrono::seconds(1);
  // The events stream: the waits before reconnecting, and how long it may stay quiet.
  std::array<Duration, 4> reconnect_backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                            std::chrono::seconds(5), std::chrono::seconds(10)};
  Duration stream_quiet_limit = std::chrono::seconds(60);
  // The report loop: the pause that gathers a burst of changes into one report, and the wait
  // while anything prints.
  Duration report_settle = std::chrono::milliseconds(300);
  Duration report_busy_every = std::chrono::seconds(5);
  // Resuming watched prints: how often the printer is looked for, and for how long.
  Duration resume_look_every = std::chrono::milliseconds(500);
  Duration resume_deadline = std::chrono::seconds(120);
  // The printer monitor.
  Duration monitor_busy_every = std::chrono::seconds(5);
  Duration monitor_idle_every = std::chrono::seconds(30);
  Duration status_limit = std::chrono::seconds(15);
  Duration unreachable_notice_every = std::chrono::seconds(3600);
  Duration app_key_poll_every = std::chrono::seconds(2);
  Duration app_key_retry_after = std::chrono::seconds(300);
  // The job runner: waits between the job fetch's attempts, the watch's pace, how long a print
  // may take to start, and the download's limit between two chunks.
  std::array<Duration, 3> fetch_retry_waits{std::chrono::seconds(2), std::chrono::seconds(5),
                                            std::chrono::seconds(10)};
  Duration watch_every = std::chrono::seconds(5);
  Duration watch_fresh_every = std::chrono::seconds(2);
  Duration start_deadline = std::chrono::seconds(600);
  Duration download_chunk_limit = std::chrono::seconds(60);
  // The limit on every service call but the events stream and file downloads.
  Duration service_call_limit = kServiceTimeout;
  // Discovery: each HTTP probe's limit.
  Duration probe_limit = std::chrono::seconds(3);
  // One discovery pass, which listens on the whole local network for the window it is given.
  // Tests put a pass of their own here, so that no test searches a network it did not make.
  std::function<Task<Discovery>(Duration)> discovery_pass = &discover;
  // How the loops wait between rounds: true when the time passed, false when the token was
  // cancelled first. Tests put a clock of their own here.
  std::function<Task<bool>(Duration, CancellationToken)> sleep = &platform::sleep_for_token;
};

struct AgentOptions {
  std::string server_url{};
  std::string version{};
  std::string device_name{};
  Duration discovery_timeout = std::chrono::seconds(6);
  std::shared_ptr<Opener> opener{};
  // None from the application: the agent then chooses its store itself.
  std::shared_ptr<SecretStore> secrets{};
  AgentTimings timings{};
  // Builds the adapter factory; none gives the agent's own. Tests put fake printers here.
  std::function<std::shared_ptr<AdapterFactory>(std::shared_ptr<http::HttpClient> printer_http,
                                                std::shared_ptr<Opener> opener)>
      adapter_factory{};
};

struct AgentDirs {
  std::string profile{};
  std::filesystem::path config_dir{};
  std::filesystem::path cache_dir{};
};

// The per-service profile: the URL's host (IPv6 in brackets), "-" and the port when it names a
// port other than the scheme's default; every character but ASCII letters, digits, '-' and '.'
// becomes '-'. "server" when the URL has no host.
std::string profile_for(const platform::Url& url);

// The folders for a profile, from TILLERFORM_DIRA_HOME, else HOME (or the user database) with the
// XDG bases when they are absolute; "no home folder" when there is none.
std::expected<AgentDirs, std::string> agent_dirs(std::string profile);

struct AgentState {
  std::vector<DiscoveredPrinter> discovered{};
  std::optional<PairingInfo> pairing{};
  std::optional<std::string> pairing_error{};
  std::optional<Account> account{};
  bool scanning = false;
  bool scanned_once = false;
  bool unlinked_by_server = false;
  DiraState dira = DiraState::Unlinked;
  ConnectionState connection = ConnectionState::Offline;
};

// The job reports that reports have taken, under the number of their report, kept until the
// service has accepted them; forgetting the link drops them. An accepted report stays while an
// older one is still unanswered, so that the older one, should it fail, can tell which of its
// jobs the service has newer news of.
struct SentJobReports {
  struct Sent {
    std::vector<JobReport> jobs{};
    bool accepted = false;
  };
  std::uint64_t last_report = 0;
  std::map<std::uint64_t, Sent> by_report{};
};

// Shared by reference counting, never copied. Each lock-protected field has a lock of its own,
// held only for in-memory work. When two are held at once: `publishing` before `state` and the
// channel's lock; `state` before `printers`, `local_apps`, `running_jobs` and `pairing_token`;
// `printers` before `dira_token`; `running_jobs` before `finished_jobs` and `dira_token`;
// `job_reports` before `job_reports_sent` and `discovered_report`. Only `settings` is held while
// a file is written.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  const std::string server;
  const std::string version;
  const std::string device_name;
  const AgentDirs dirs;
  const Duration discovery_timeout;
  const std::shared_ptr<Opener> opener;
  const std::shared_ptr<ApiClient> api;
  const std::shared_ptr<SecretStore> secrets;
  const std::shared_ptr<http::HttpClient> printer_http;
  const std::shared_ptr<AdapterFactory> adapters;
  platform::WatchSender<StateSnapshot> state_tx;
  platform::BroadcastSender<Notification> notify_tx{32};
  const CancellationToken root_token;
  Guarded<Settings> settings;
  Guarded<AgentState> state;
  platform::WakeSignal report_wakeup;
  Guarded<std::vector<JobReport>> job_reports;
  Guarded<SentJobReports> job_reports_sent;
  Guarded<std::optional<std::vector<DiscoveredPrinter>>> discovered_report;
  Guarded<PrinterTable> printers;
  Guarded<std::map<std::string, CancellationToken>> running_jobs;
  Guarded<std::set<std::string>> finished_jobs;
  Guarded<std::optional<CancellationToken>> dira_token;
  Guarded<std::optional<CancellationToken>> pairing_token;
  std::atomic<std::uint64_t> report_interval{60};
  Guarded<LocalApps> local_apps;
  const AgentTimings timings;
  // Publication: one build at a time, from reading the state to changing the channel's value in
  // place, so that the channel always ends on the newest state. A publication asked for while a
  // build runs waits for it, and is served by the next build when that one began only after it
  // was asked for.
  std::mutex publishing;
  std::atomic<std::uint64_t> publications_asked{0};
  std::uint64_t publications_served = 0;  // under `publishing`
  // How many unlinks that the user asked for are under way.
  std::atomic<unsigned> user_unlinks{0};

  [[nodiscard]] std::filesystem::path config_json() const {
    return dirs.config_dir / "config.json";
  }
  [[nodiscard]] std::filesystem::path jobs_dir() const { return dirs.cache_dir / "jobs"; }
  // "{profile}/token" and "{profile}/printer/{id}".
  [[nodiscard]] std::string token_entry() const;
  [[nodiscard]] std::string printer_entry(std::string_view printer_id) const;

  // What creation hands over; the remaining fields start at their creation values.
  struct Parts {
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
  explicit Agent(Parts parts);
};

// The store of TILLERFORM_DIRA_SECRETS, or the keyring when it answers, else the private file. The
// keyring has the file behind it for what it cannot store.
std::shared_ptr<SecretStore> choose_secret_store(const AgentDirs& dirs);

[[nodiscard]] bool is_linked(Agent& agent);

// A copy of the snapshot last published.
[[nodiscard]] StateSnapshot current_state(Agent& agent);

// Records the choice and saves config.json; a failed save is only logged.
void set_start_at_login(Agent& agent, bool enabled);

// The service's base URL with `path` as its whole path, as text (for pages opened in the browser).
[[nodiscard]] std::string service_url(const ApiClient& api, std::string_view path);

// Removes entries of the jobs folder more than a week older than `now` as whole folder trees (a
// link itself, never what it points to); plain files stay. Failures are ignored.
void clean_jobs_folder(
    const std::filesystem::path& jobs_dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Starts `task` as a task nobody awaits, on the runtime of the calling thread.
void spawn_task(Task<> task, std::string what);

}  // namespace dira::core
