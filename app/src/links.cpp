#include "links.hpp"

#include "app/config/config.hpp"
#include "pages.hpp"
#include "pairing.hpp"
#include "platform/url/url.hpp"

namespace dira::app {

std::optional<std::string> link_action(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url || url->scheme() != kUrlScheme) return std::nullopt;
  auto host = url->host();
  return host ? std::string(*host) : std::string("open");
}

bool has_link_argument(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (arg.starts_with(kLinkPrefix)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> link_event_urls(const shell::Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : payload) {
    if (!element.is_string()) return std::nullopt;
    auto url = platform::Url::parse(element.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(url->text());
  }
  return urls;
}

void on_second_instance(const shell::App& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
  if (auto links = app.deep_links()) links->handle_argv(argv);
  if (!has_link_argument(argv)) show_main_window(app);
}

void handle_deep_dira_event(const shell::App& app, const shell::Json& payload) {
  auto urls = link_event_urls(payload);
  if (!urls) return;
  for (const auto& url : *urls) handle_deep_dira(app, url);
}

void handle_deep_dira(const shell::App& app, std::string_view link) {
  auto action = link_action(link);
  if (!action) return;
  show_main_window(app);
  if (*action != "dira") return;
  auto agent = agent_of(app);
  if (!agent) return;
  // Not atomic with the pairing's start: two links read at once may both start one, and the later
  // pairing replaces the earlier.
  if (core::current_state(*agent).dira != core::DiraState::Unlinked) return;
  app.runtime().spawn(pair_and_open(agent), "pair and open");
}

Task<> pair_and_open(std::shared_ptr<core::Agent> agent) {
  auto paired = co_await core::begin_pairing(agent);
  if (paired) open_page(agent, "verification");
}

}  // namespace dira::app
