/*
 * Finds out which printers are on the network and stores them as the agent's list. A refresh
 * claims the `scanning` flag, runs the discovery pass, asks the mDNS services over HTTP what they
 * are, and merges those answers with the printers found by SSDP. The merged list is sorted,
 * stripped of printers already configured, stored in the state and left for the report, whose
 * waiter is then woken. The periodic loop and the single-shot task both go through
 * `refresh_printers`, so the flag keeps their passes from overlapping.
 */
#include "dira-core/src/discovery/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <map>

#include "dira-core/src/printers.hpp"
#include "dira-core/src/snapshot.hpp"
#include "platform/text/ascii.hpp"

namespace dira::core {

namespace {

// A device may send anything in answer to a probe; only a version text is wanted from it.
constexpr std::size_t kProbeBodyLimit = 1 << 20;

using platform::text::ascii_lower;
using platform::text::is_visible_ascii;

// A PrusaDira asks for HTTP Digest on its API; its realm, or the name it announces, says so.
bool is_prusa_digest(const http::Headers& headers, const MdnsService& service) {
  // The scheme is compared without regard to case, the realm text exactly. `Digest realm="Printer
  // API"` passes by its realm; a Digest challenge with another realm passes only if the announced
  // name contains "prusa"; a Basic challenge fails either way.
  const auto challenge = headers.get("www-authenticate");
  if (!challenge || !is_visible_ascii(*challenge)) return false;
  const auto start = challenge->find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  if (!ascii_lower(challenge->substr(start)).starts_with("digest")) return false;
  return challenge->find("Printer API") != std::string_view::npos ||
         ascii_lower(service.name).find("prusa") != std::string::npos;
}

// The URL is taken by value so that the coroutine owns it while the request is under way.
Task<std::expected<http::Response, http::HttpError>> probe_get(http::HttpClient& client,
                                                               std::string url, Duration limit) {
  co_return co_await client.send(http::Request::get(std::move(url)).timeout(limit));
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Every candidate is probed at the same time; the results keep the candidates' order.
Task<std::vector<std::optional<DiscoveredPrinter>>> probe_all(
    http::HttpClient& client, const std::vector<MdnsService>& services, Duration limit) {
  if (services.empty()) co_return std::vector<std::optional<DiscoveredPrinter>>{};
  auto ex = co_await asio::this_coro::executor;
  using Probe =
      decltype(asio::co_spawn(ex, probe_service(client, services.front(), limit), asio::deferred));
  std::vector<Probe> probes;
  probes.reserve(services.size());
  // Each probe keeps a reference to its element of `services`, so the caller's vector must stay
  // alive and unchanged until the group is done. Being deferred, the probes start only when the
  // group below is awaited.
  for (const auto& service : services) {
    probes.push_back(asio::co_spawn(ex, probe_service(client, service, limit), asio::deferred));
  }
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A probe that threw found nothing.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) results[i].reset();
  }
  // A structured binding is not moved implicitly, so without the move the whole vector would be
  // copied.
  co_return std::move(results);
}

}  // namespace

std::string probe_base(const MdnsService& service) {
  if (service.port == 80) return fmt::format("http://{}", service.address.to_string());
  return fmt::format("http://{}:{}", service.address.to_string(), service.port);
}

DiscoveredPrinter discovered_from_service(const MdnsService& service, PrinterKind kind,
                                          PrinterNeeds needs) {
  const std::string host = service.address.to_string();
  // The key is built from kind, address and port, as a service tells no serial. A printer that
  // gets a new address therefore counts as a new one.
  return DiscoveredPrinter{.key = fmt::format("{}:{}:{}", wire_name(kind), host, service.port),
                           .kind = kind,
                           .vendor = std::nullopt,
                           .model = std::nullopt,
                           .name = service.name,
                           .host = host,
                           .port = service.port,
                           .serial = std::nullopt,
                           .needs = needs};
}

Task<std::optional<DiscoveredPrinter>> probe_service(http::HttpClient& http,
                                                     const MdnsService& service, Duration limit) {
  const std::string base = probe_base(service);
  // The announced type settles this case with one request: any 2xx status is enough and the body
  // is not read.
  if (service.service_type == "_moonraker._tcp.local.") {
    auto answer = co_await probe_get(http, base + "/server/info", limit);
    if (!answer) co_return std::nullopt;
    const int status = answer->status();
    if (is_success(status)) {
      co_return discovered_from_service(service, PrinterKind::Moonraker, PrinterNeeds::Nothing);
    }
    // A refusal still shows that the server is there; it only wants a key first.
    if (status == 401 || status == 403) {
      co_return discovered_from_service(service, PrinterKind::Moonraker, PrinterNeeds::ApiKey);
    }
    co_return std::nullopt;
  }

  auto version = co_await probe_get(http, base + "/api/version", limit);
  if (!version) co_return std::nullopt;
  // The challenge is looked at before the status, because it normally comes with a 401, which the
  // success test below would pass over.
  if (is_prusa_digest(version->headers(), service)) {
    co_return discovered_from_service(service, PrinterKind::Prusalink, PrinterNeeds::Password);
  }
  if (is_success(version->status())) {
    // A body that can't be read counts like one without the name: the probe goes on to the
    // OctoPrint question instead of ending here.
    auto body = co_await version->bytes(kProbeBodyLimit);
    if (body && body->find("PrusaDira") != std::string::npos) {
      co_return discovered_from_service(service, PrinterKind::Prusalink, PrinterNeeds::Nothing);
    }
  }
  // A generic HTTP service ends here, so it can only ever be reported as Prusalink; the app-keys
  // request goes to announced OctoPrint services alone.
  if (service.service_type != "_octoprint._tcp.local.") co_return std::nullopt;

  auto app_keys = co_await probe_get(http, base + "/plugin/appkeys/probe", limit);
  if (app_keys && app_keys->status() == 204) {
    co_return discovered_from_service(service, PrinterKind::Octoprint, PrinterNeeds::Approval);
  }
  co_return std::nullopt;
}

Task<> refresh_printers(std::shared_ptr<Agent> agent) {
  // Test and set happen in one `with` call, so of two refreshes starting together only one gets
  // past this point.
  const bool started = agent->state.with([](AgentState& state) {
    if (state.scanning || state.dira != DiraState::Linked) return false;
    state.scanning = true;
    return true;
  });
  if (!started) co_return;
  publish_state(*agent);

  // `scanning` stays set from here until the list is stored. A return added in between would leave
  // it set, and later refreshes would give up at once.
  Discovery found = co_await agent->timings.discovery_pass(agent->discovery_timeout);
  auto probed = co_await probe_all(*agent->printer_http, found.mdns, agent->timings.probe_limit);

  // One entry per key: a later find replaces an earlier one, and probed services come after the
  // SSDP printers. The key is copied out first so that it does not refer into the printer being
  // moved.
  std::map<std::string, DiscoveredPrinter> merged;
  for (auto& printer : found.bambu) {
    std::string key = printer.key;
    merged.insert_or_assign(std::move(key), std::move(printer));
  }
  for (auto& printer : probed) {
    if (!printer) continue;
    std::string key = printer->key;
    merged.insert_or_assign(std::move(key), std::move(*printer));
  }
  std::vector<DiscoveredPrinter> list;
  list.reserve(merged.size());
  for (auto& [key, printer] : merged) list.push_back(std::move(printer));
  sort_by_name(list);
  // The configured printers are asked for only after the slow pass, not before it.
  list = remove_configured_printers(std::move(list), configured_printers(*agent));

  // The new list and the cleared flag go in together, so the state never shows a finished scan
  // with the old list. `scanned_once` tells an empty result from a scan that has not happened yet.
  agent->state.with([&](AgentState& state) {
    state.discovered = list;
    state.scanning = false;
    state.scanned_once = true;
  });
  // A list still waiting to be reported is replaced, not added to. The wake-up comes last, so
  // whoever it wakes finds the new list in place.
  agent->discovered_report.with([&](auto& waiting) { waiting = std::move(list); });
  publish_state(*agent);
  agent->report_wakeup.notify();
}

Task<> refresh_task(std::shared_ptr<Agent> agent) {
  co_await refresh_printers(std::move(agent));
}

Task<> discovery_loop(std::shared_ptr<Agent> agent, CancellationToken link) {
  for (;;) {
    co_await refresh_printers(agent);
    // The pause counts from the end of a refresh, so starts lie further apart than
    // `discovery_every` by the length of the pass. A refresh that gave up at once is also followed
    // by a full pause.
    const bool waited = co_await agent->timings.sleep(agent->timings.discovery_every, link);
    if (!waited) co_return;
  }
}

}  // namespace dira::core
