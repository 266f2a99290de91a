// Small pieces the discovery tests share: an mDNS candidate on loopback, and the found printers
// as short lines that a failing comparison shows readably.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "dira-core/src/discovery/discovery.hpp"
#include "dira-core/src/records.hpp"

namespace dira::core::testing {

inline MdnsService service_at(int port, std::string type, std::string name = "Printer") {
  return MdnsService{.name = std::move(name),
                     .service_type = std::move(type),
                     .address = boost::asio::ip::make_address_v4("127.0.0.1"),
                     .port = static_cast<std::uint16_t>(port)};
}

// "{name} {kind} {needs}" per printer, in the list's order.
inline std::vector<std::string> name_kind_needs(const std::vector<DiscoveredPrinter>& printers) {
  std::vector<std::string> lines;
  for (const auto& p : printers) {
    lines.push_back(fmt::format("{} {} {}", p.name, wire_name(p.kind), wire_name(p.needs)));
  }
  return lines;
}

}  // namespace dira::core::testing
