// One discovery pass: the Bambu Lab printers that answer an SSDP search and the services that
// mDNS announces, gathered over one listening window.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "dira-core/src/records.hpp"
#include "platform/async/asio.hpp"

namespace dira::core {

// A service announced over mDNS: not a printer yet, only a candidate to probe.
struct MdnsService {
  std::string name{};
  // One of the browsed types, such as "_octoprint._tcp.local.".
  std::string service_type{};
  boost::asio::ip::address_v4 address{};
  std::uint16_t port = 0;

  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

struct Discovery {
  std::vector<DiscoveredPrinter> bambu{};
  std::vector<MdnsService> mdns{};
};

// Runs the SSDP search on the calling task and the mDNS browse on the blocking pool at the same
// time, and returns when both have ended, after about one window. Never fails: a half that cannot
// run gives an empty list.
Task<Discovery> discover(Duration window);

}  // namespace dira::core
