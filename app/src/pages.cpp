/*
 * Maps a page name to an address and hands that to the agent's opener; an unknown name, a missing
 * agent or a missing pairing opens nothing.
 */
#include "app/src/pages.hpp"

#include "platform/log/log.hpp"

namespace dira::app {

// The service's URL builder and the pairing are passed in, so the mapping itself needs no agent.
std::optional<std::string> page_address(
    std::string_view page, const std::function<std::string(std::string_view path)>& service_url,
    const std::optional<core::PairingInfo>& pairing) {
  if (page == "help") return service_url("/dira");
  if (page == "printers") return service_url("/dashboard/printers");
  if (page == "verification") {
    if (!pairing) return std::nullopt;
    return pairing->verification_url;
  }
  if (page == "bambu_connect") return std::string(kBambuConnectDownload);
  return std::nullopt;
}

void open_page(const std::shared_ptr<core::Agent>& agent, std::string_view page) {
  if (!agent) return;
  std::optional<core::PairingInfo> pairing;
  // The snapshot is read for this one page, at the moment of opening, so the address belongs to
  // the pairing published by then.
  if (page == "verification") pairing = core::current_state(*agent).pairing;
  auto address = page_address(
      page, [&](std::string_view path) { return core::service_url(*agent->api, path); }, pairing);
  if (!address) return;
  if (auto opened = agent->opener->open_url(*address); !opened) {
    log::warn(kAppTarget, "couldn't open {}: {}", page, opened.error());
  }
}

}  // namespace dira::app
