/*
 * Works out where the agent keeps its files and secrets, sets up the Agent object and offers small
 * helpers that act on it. A service's URL becomes a profile name, which names the folders and also
 * begins each secret's entry, so services with different profiles keep both apart. Trouble while
 * cleaning up, saving settings or starting a task is logged or ignored, so it does not reach the
 * caller; only a missing home folder comes back as an error.
 */
#include "dira-core/src/agent.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/io/home.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {

// The two parts are joined as adjacent literals, so DIRA_VERSION must be defined as a quoted
// string.
const std::string_view kPrinterUserAgent = "Tillerform-Dira/" DIRA_VERSION;

namespace {

// A variable that is set but empty gives an empty string, not nothing. The text is copied because
// a later change of the environment may invalidate the pointer.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::shared_ptr<SecretStore> choose_secret_store(const AgentDirs& dirs) {
  const auto secrets_json = dirs.config_dir / "secrets.json";
  auto choice = env("TILLERFORM_DIRA_SECRETS");
  // A value that is not valid UTF-8 counts as unset. That and any value other than the two names
  // below lead to the probe.
  if (choice && !platform::text::is_valid(*choice)) choice.reset();
  auto keyring = std::make_shared<KeyringStore>();
  if (choice == "keychain") return std::make_shared<KeyringWithFileStore>(keyring, secrets_json);
  if (choice == "file") return std::make_shared<FileStore>(secrets_json);
  // Only whether the keyring answers matters here; what it holds under this name is not used.
  if (auto probe = keyring->get("probe"); probe)
    return std::make_shared<KeyringWithFileStore>(keyring, secrets_json);
  else {
    log::warn(kStoreTarget, "no keychain ({}), keeping secrets in a private file", probe.error());
  }
  return std::make_shared<FileStore>(secrets_json);
}

// The first snapshot is built from the members `server` and `device_name`, since the parts have
// been moved from by then. This holds only while both are declared before `state_tx` in the class.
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

// For example, "example.org" with port 8080 gives "example.org-8080", and the host "[::1]" gives
// "---1-".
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
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so a two-byte letter
    // gives one '-' and not two.
    ++i;
    while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
  }
  return profile;
}

std::expected<AgentDirs, std::string> agent_dirs(std::string profile) {
  std::filesystem::path config_base, cache_base;
  // This variable replaces both bases, and the home folder is then not looked up. With "/tmp/x"
  // and the profile "server", the settings go in "/tmp/x/config/server", without the application's
  // identifier.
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

void spawn_task(Task<> task, std::string what) {
  auto ex = platform::current_executor();
  // Off the runtime there is no executor to run on, so the task is dropped unstarted and the log
  // is the only trace.
  if (!ex) {
    log::error(kAgentTarget, "{} must start on the runtime; it did not start", what);
    return;
  }
  platform::spawn(*ex, std::move(task), std::move(what));
}

void clean_jobs_folder(const std::filesystem::path& jobs_dir,
                       std::chrono::system_clock::time_point now) {
  // 604800 seconds are 7 days; an entry exactly that old is still kept.
  constexpr auto max_age = std::chrono::seconds(604800);
  std::error_code error;
  // Stepped with error codes: the folder may vanish or fail to read part way, and the clean-up
  // then just stops; it must never keep the agent from starting.
  for (std::filesystem::directory_iterator it(jobs_dir, error), end; !error && it != end;
       it.increment(error)) {
    const auto& entry = *it;
    struct stat st {};
    // lstat reads the link itself, so a link is judged by its own age and kind and not by its
    // target's.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future, as after a clock change, says nothing about age, so the entry is kept.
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

// The answer is read under the state's lock but may be out of date once it returns.
bool is_linked(Agent& agent) {
  return agent.state.with([](const AgentState& s) { return s.dira == DiraState::Linked; });
}

StateSnapshot current_state(Agent& agent) {
  return agent.state_tx.borrow();
}

// The lock is held through the save, so two calls cannot write their files in the wrong order. If
// the save fails, the new choice still holds in memory.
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

}  // namespace dira::core
