// Links of the program's URL scheme, from the start, from a later launch and from the desktop,
// and the hand-off of a second launch's arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/app.hpp"

namespace dira::app {

// The argument prefix that marks a launch argument as a link: the scheme and its colon.
inline constexpr std::string_view kLinkPrefix = "tillerform-link:";

// The action of a link of the program's scheme (its host, "open" without one); nothing for text
// that is no URL or a URL of another scheme.
std::optional<std::string> link_action(std::string_view text);

// Whether an argument begins with the link prefix, byte for byte.
bool has_link_argument(const std::vector<std::string>& argv);

// The URLs of a "deep-link://new-url" payload as the parser writes them; nothing unless the
// payload is an array of texts that all parse as URLs.
std::optional<std::vector<std::string>> link_event_urls(const shell::Json& payload);

void on_second_instance(const shell::App& app, const std::vector<std::string>& argv,
                        const std::string& cwd);
void handle_deep_dira_event(const shell::App& app, const shell::Json& payload);
void handle_deep_dira(const shell::App& app, std::string_view link);

// Asks for a pairing and opens its verification page; `requests`, when given, counted this
// request as under way and is told when it ended.
Task<> pair_and_open(std::shared_ptr<core::Agent> agent,
                     std::shared_ptr<PairingRequests> requests = nullptr);

}  // namespace dira::app
