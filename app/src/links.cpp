/*
 * Turns links of the program's scheme into actions, whether they come from the start, a second
 * launch or a desktop event. An event's payload is first parsed as a whole, then its URLs go one
 * by one through handle_deep_dira, which shows the window and may spawn pair_and_open. The shared
 * PairingRequests counter keeps a link from starting a pairing while another request is under way.
 */
#include "app/src/links.hpp"

#include "app/config/config.hpp"
#include "app/src/pages.hpp"
#include "dira-core/src/pairing.hpp"
#include "platform/url/url.hpp"

namespace dira::app {

// A link with the host "dira" gives "dira"; one without a host gives "open", for which
// handle_deep_dira shows the window and does nothing more.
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
    // One bad element drops the whole payload, including the URLs already collected.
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
  if (core::current_state(*agent).dira != core::DiraState::Unlinked) return;
  // Until the service answers, the state still reads unlinked: a request under way is joined, and
  // its pairing (published before the request ends) stops every later link here.
  auto requests = app.state<PairingRequests>();
  if (requests) {
    int none = 0;
    // The exchange succeeds when the count is 0 and raises it to 1 in the same step, so two links
    // in quick succession cannot both get past here.
    if (!requests->under_way.compare_exchange_strong(none, 1)) return;
  }
  app.runtime().spawn(pair_and_open(agent, requests), "pair and open");
}

Task<> pair_and_open(std::shared_ptr<core::Agent> agent,
                     std::shared_ptr<PairingRequests> requests) {
  std::optional<CountedPairingRequest> counted(std::in_place, std::move(requests), true);
  auto paired = co_await core::begin_pairing(agent);
  // The count is given back before the browser is opened, so it covers the request itself and not
  // the opening of the page.
  counted.reset();
  if (paired) open_page(agent, "verification");
}

}  // namespace dira::app
