/*
 * Wires the running program together once the shell is up. The agent is created from the
 * environment and the computer's name, then put into the app's shared state, where the tray, link
 * and update handlers look it up; that has to come before the tray and the links. After the tray
 * exist the long-lived tasks, which follow the agent's channels, and last come links, launch at
 * login and the window. An error from the agent or the tray ends the set-up, while a failed link
 * registration is only logged.
 */
#include "app/src/setup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/config/config.hpp"
#include "app/icons/icons.hpp"
#include "app/src/emitter.hpp"
#include "app/src/links.hpp"
#include "app/src/notifications.hpp"
#include "app/src/tray.hpp"
#include "app/src/updates.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "platform/log/log.hpp"
#include "platform/text/machine_info.hpp"
#include "platform/text/utf8.hpp"

namespace dira::app {

namespace {

std::optional<std::string> system_host_name() {
  char buffer[256] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so a name that was cut
  // short still ends in a zero byte.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  if (!platform::text::is_valid(name)) return std::nullopt;
  return name;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

}  // namespace

// An unset, invalid or blank value gives the built-in URL. Otherwise the white space around it and
// the slashes at its end go, so " host// " becomes "host" and a path starting with a slash can be
// appended without doubling it.
std::string service_base_url(const char* env_value) {
  if (env_value == nullptr || !platform::text::is_valid(env_value)) {
    return std::string(kServiceBaseUrl);
  }
  auto trimmed = platform::text::trim_white_space(env_value);
  if (trimmed.empty()) return std::string(kServiceBaseUrl);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

// With no pretty name and an unreadable host name the result is "LocalHost". A pretty name of
// nothing but spaces is passed over for the host name, say "shop-pc", or for "This computer" when
// that cannot be read.
std::string device_name(const std::optional<std::string>& machine_info,
                        const std::function<std::optional<std::string>()>& host_name) {
  std::optional<std::string> name;
  if (machine_info) name = platform::text::pretty_hostname(*machine_info);
  if (!name) name = host_name().value_or("LocalHost");
  if (!platform::text::trim_white_space(*name).empty()) return *name;
  return host_name().value_or("This computer");
}

std::string device_name() {
  return device_name(read_file("/etc/machine-info"), system_host_name);
}

// Wraps a plain call as a task, so that setup can hand the agent's start to the runtime instead of
// making the call itself.
Task<> start_agent_task(std::shared_ptr<core::Agent> agent) {
  core::start_agent(agent);
  co_return;
}

std::expected<void, std::string> setup(shell::App& app, bool background,
                                       Duration discovery_window) {
  core::AgentOptions options;
  options.server_url = service_base_url(std::getenv("TILLERFORM_URL"));
  options.version = app.package().version;
  options.device_name = device_name();
  options.discovery_timeout = discovery_window;
  options.opener = std::make_shared<core::SystemOpener>();
  auto created = core::create_agent(std::move(options));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<core::Agent> agent = std::move(*created);

  // The handlers reach these objects through the app by type. A lookup that finds nothing makes
  // them do nothing, so a tray item or link handled before this point would be lost without a
  // message.
  app.manage(std::make_shared<DiraApp>(DiraApp{agent}));
  app.manage(std::make_shared<PendingUpdate>());
  app.manage(std::make_shared<PairingRequests>());

  {
    auto snapshot = core::current_state(*agent);
    auto icon = shell::decode_png(tray_icon_png());
    if (!icon) return std::unexpected(icon.error());
    auto menu = build_tray_menu(app, snapshot);
    if (!menu) return std::unexpected(menu.error());
    shell::TrayConfig tray;
    // refresh_tray finds the tray by this id; the two must stay the same.
    tray.id = "main";
    tray.application_name = std::string(kProductName);
    tray.icon = std::move(*icon);
    tray.tooltip = std::string(kProductName);
    tray.menu = std::move(*menu);
    tray.menu_on_left_click = true;
    tray.on_menu = [](shell::App& a, const std::string& id) { handle_tray_menu(a, id); };
    tray.on_icon = [](shell::App& a, const shell::TrayIconEvent& e) { handle_tray_icon(a, e); };
    if (auto made = app.create_tray(std::move(tray)); !made) return std::unexpected(made.error());
  }

  auto& runtime = app.runtime();
  runtime.spawn(start_agent_task(agent), "start agent");
  runtime.spawn(state_emitter(app, agent->state_tx.subscribe()), "state emitter");
  runtime.spawn(forward_notifications(app, agent->notify_tx.subscribe()), "notifications");

  // An AppImage runs without a package installation, which would otherwise tell the desktop about
  // the URL scheme, so the program registers it itself.
  if (app.appimage()) {
    if (auto links = app.deep_links()) {
      if (auto registered = links->register_all(); !registered) {
        log::warn(kAppTarget, "deep links: {}", registered.error());
      }
    }
  }
  // The handler holds its own copy of the app because it is called long after setup has returned.
  app.listen("deep-link://new-url",
             [app](const shell::Json& payload) { handle_deep_dira_event(app, payload); });
  if (auto links = app.deep_links()) {
    // Links the program was started with are handled here directly, through the same function that
    // later link events end in.
    if (auto start_links = links->current()) {
      for (const auto& link : *start_links) handle_deep_dira(app, link);
    }
  }

  // Left for linked computers, so a computer that was never paired does not get a start at login
  // it did not ask for.
  if (core::is_linked(*agent)) default_start_at_login(app, *agent);

  runtime.spawn(update_checker(app, UpdateTimings{.first_wait = kFirstUpdateCheck,
                                                  .between_cycles = kUpdateCheckInterval}),
                "update checker");

  // A linked computer starts quietly in the tray. An unlinked one shows the window so that its
  // user can pair it, unless the start was a background one.
  if (!core::is_linked(*agent) && !background) show_main_window(app);
  return {};
}

}  // namespace dira::app
