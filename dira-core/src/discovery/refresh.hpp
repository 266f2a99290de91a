// A complete discovery refresh of the agent: one pass, the probes that tell which printers the
// mDNS services are, and the merged list the window shows and the service is told about; and the
// loop of a link that refreshes every few minutes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/discovery/discovery.hpp"

namespace dira::core {

// Runs one refresh and returns when it is done. Returns at once, changing nothing, while another
// refresh runs or when the computer is not linked. It has no cancellation point: once started it
// always stores its list.
Task<> refresh_printers(std::shared_ptr<Agent> agent);

// The task that the service's `scan` event starts: one refresh, then the handle is let go.
Task<> refresh_task(std::shared_ptr<Agent> agent);

// The periodic discovery of a link: a pass at once, then one every `timings.discovery_every`
// until the link token is cancelled (a pass under way is finished first).
Task<> discovery_loop(std::shared_ptr<Agent> agent, CancellationToken link);

// Asks the service over HTTP which kind of printer it is and what adding it needs; nothing when
// it is none of ours or does not answer within `limit` per request.
Task<std::optional<DiscoveredPrinter>> probe_service(http::HttpClient& http,
                                                     const MdnsService& service,
                                                     Duration limit = std::chrono::seconds(3));

// "http://{address}", with ":{port}" unless the port is 80.
std::string probe_base(const MdnsService& service);

DiscoveredPrinter discovered_from_service(const MdnsService& service, PrinterKind kind,
                                          PrinterNeeds needs);

}  // namespace dira::core
