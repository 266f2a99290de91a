// The mDNS half of a discovery pass: the services of three types that announce themselves within
// the window, one per address and port.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dira-core/src/discovery/discovery.hpp"
#include "platform/mdns/mdns.hpp"

namespace dira::core {

inline constexpr std::string_view kMdnsTarget = "dira_core::discovery::mdns";

// Browsed in this order; the last is the generic one that a specific type overrides.
inline constexpr std::array<std::string_view, 3> kMdnsServiceTypes{
    "_moonraker._tcp.local.", "_octoprint._tcp.local.", "_http._tcp.local."};

using StartBrowser =
    std::function<std::expected<std::unique_ptr<platform::mdns::Browser>, std::string>()>;

// Blocks for the window (and up to one poll of 100 ms more) on Avahi's browser, or on the one
// `start` gives. Never fails: a browser that cannot start is logged and gives an empty list.
std::vector<MdnsService> browse_mdns(Duration window);
std::vector<MdnsService> browse_mdns(Duration window, const StartBrowser& start);

// The services found so far, by IPv4 address and port.
using MdnsFinds = std::map<std::pair<boost::asio::ip::address_v4, std::uint16_t>, MdnsService>;

// Takes a resolved service of `service_type` into `found`. One without an IPv4 address is dropped;
// at an address and port already held, it only replaces a generic "_http._tcp.local." service.
void keep_resolved(MdnsFinds& found, const platform::mdns::ServiceResolved& service,
                   std::string_view service_type);

// The instance name of a full service name: the type and the trailing dots cut off, escaped dots
// and backslashes back to plain ones.
std::string instance_name(std::string_view full_name, std::string_view service_type);

}  // namespace dira::core
