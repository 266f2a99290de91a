/*
 * Browses the local network for the listed service types during one window and returns one service
 * per address and port. A single browser runs a browse per type, and the loop drains their queues
 * in turn into a map, where keep_resolved settles which type an endpoint keeps. The calling thread
 * sleeps between rounds, so browse_mdns needs a thread that may block.
 */
#include "dira-core/src/discovery/mdns.hpp"

#include <thread>

#include "platform/log/log.hpp"
#include "platform/text/replace.hpp"

namespace dira::core {

namespace {

// Relies on the catch-all type being last in the list; reordering the list changes which finds can
// be replaced.
constexpr std::string_view kGenericType = kMdnsServiceTypes.back();
constexpr auto kPollEvery = std::chrono::milliseconds(100);

}  // namespace

// With type "_octoprint._tcp.local.", the name "Shop\.1._octoprint._tcp.local." loses its type and
// separating dot, then its escape, giving "Shop.1".
std::string instance_name(std::string_view full_name, std::string_view service_type) {
  if (full_name.ends_with(service_type)) full_name.remove_suffix(service_type.size());
  while (full_name.ends_with('.')) full_name.remove_suffix(1);
  using platform::text::replace_all;
  return replace_all(replace_all(full_name, "\\.", "."), "\\\\", "\\");
}

void keep_resolved(MdnsFinds& found, const platform::mdns::ServiceResolved& service,
                   std::string_view service_type) {
  // The record holds an IPv4 address, so a service with only IPv6 addresses is left out.
  const auto v4 = std::ranges::find_if(service.addresses, [](const auto& a) { return a.is_v4(); });
  if (v4 == service.addresses.end()) return;
  const auto address = v4->to_v4();
  const auto key = std::pair{address, service.port};
  // The first specific type to claim an endpoint keeps it, while a generic find gives way to any
  // later one.
  if (auto held = found.find(key);
      held != found.end() && held->second.service_type != kGenericType) {
    return;
  }
  found.insert_or_assign(key, MdnsService{.name = instance_name(service.full_name, service_type),
                                          .service_type = std::string(service_type),
                                          .address = address,
                                          .port = service.port});
}

std::vector<MdnsService> browse_mdns(Duration window) {
  return browse_mdns(window, &platform::mdns::start_browser);
}

std::vector<MdnsService> browse_mdns(Duration window, const StartBrowser& start) {
  auto browser = start();
  if (!browser) {
    log::warn(kMdnsTarget, "mDNS unavailable: {}", browser.error());
    return {};
  }
  std::vector<std::pair<std::string_view, std::shared_ptr<platform::mdns::EventQueue>>> browses;
  for (const auto type : kMdnsServiceTypes) {
    // A type whose browse does not start is skipped and the others go on.
    if (auto events = (*browser)->browse(type)) browses.emplace_back(type, std::move(*events));
  }

  const auto deadline = Clock::now() + window;
  MdnsFinds found;
  while (Clock::now() < deadline) {
    for (const auto& [type, events] : browses) {
      while (auto event = events->try_next()) {
        if (const auto* resolved = std::get_if<platform::mdns::ServiceResolved>(&*event)) {
          keep_resolved(found, *resolved, type);
        }
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }

  for (const auto type : kMdnsServiceTypes) (void)(*browser)->stop_browse(type);
  (*browser)->shutdown();

  std::vector<MdnsService> services;
  services.reserve(found.size());
  for (auto& [key, service] : found) services.push_back(std::move(service));
  return services;
}

}  // namespace dira::core
