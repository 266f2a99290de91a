// The set-up hook: what this computer and build tell the agent, the agent's creation, the shared
// state, the tray, the program's long-lived tasks, the URL scheme and the window at start.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/app.hpp"

namespace dira::app {

// The service's base URL from TILLERFORM_URL as getenv gives it, else the built-in one.
std::string service_base_url(const char* env_value);

// This computer's name: the pretty host name, else the host name, else a fixed text.
// `host_name` gives the system's host name, or nothing when it cannot be read as UTF-8.
std::string device_name(const std::optional<std::string>& machine_info,
                        const std::function<std::optional<std::string>()>& host_name);
std::string device_name();

// `discovery_window` is how long one discovery pass listens; tests shorten it.
std::expected<void, std::string> setup(shell::App& app, bool background,
                                       Duration discovery_window = std::chrono::seconds(6));

Task<> start_agent_task(std::shared_ptr<core::Agent> agent);

}  // namespace dira::app
