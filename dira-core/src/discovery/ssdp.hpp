// The SSDP half of a discovery pass: Bambu Lab printers that answer a search, or announce
// themselves, on UDP port 2021 within the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dira-core/src/records.hpp"
#include "platform/async/asio.hpp"

namespace dira::core {

inline constexpr std::string_view kSsdpTarget = "dira_core::discovery::ssdp";

// Where the printers answer and announce.
inline constexpr std::uint16_t kSsdpPort = 2021;

// The search, sent once to the multicast group and once as a broadcast.
inline constexpr std::string_view kSsdpSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1990\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: urn:bambulab-com:device:3dprinter:1\r\n"
    "\r\n";

// The product name of a Bambu Lab model code ("C12" is "Bambu Lab P1S"); white space around the
// code does not count. Nothing for a code not known.
std::optional<std::string_view> bambu_product_name(std::string_view model_code);

// The printer that one datagram (an answer to the search, or a notice) describes; nothing when it
// is not a Bambu Lab printer's, or lacks its serial or IPv4 address.
std::optional<DiscoveredPrinter> parse_ssdp_datagram(std::string_view datagram);

// Binds UDP port 2021, sends the search and collects answers until the window ends; the last
// answer of each printer wins. Never fails: a socket that cannot be set up gives an empty list.
Task<std::vector<DiscoveredPrinter>> search_ssdp(Duration window);

}  // namespace dira::core
