/*
 * Searches for Bambu Lab printers over UDP and turns their datagrams into printer records. The
 * search binds one socket, sends its request to a multicast group and as a broadcast, then
 * receives until a fixed deadline. Each datagram is decoded, split into lines and read into a
 * header map, from which the device type, serial, address, model and name are taken. Records are
 * gathered by key, so a printer that is heard several times appears once, with its latest data.
 */
#include "dira-core/src/discovery/ssdp.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {

namespace {

namespace ip = asio::ip;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A longer datagram is cut off here, and headers beyond the cut count as absent.
constexpr std::size_t kReceiveBuffer = 2048;
// Looked for as a part of the header's value, so the "urn:" before it and the version after it do
// not matter.
constexpr std::string_view kBambuDevice = "bambulab-com:device:3dprinter";

// Codes match exactly, case included. The size must equal the number of rows: a size too large
// would add rows with an empty code, and a datagram without a model code would then match one of
// them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kModels{{
    {"N1", "Bambu Lab A1 mini"},
    {"N2S", "Bambu Lab A1"},
    {"N9", "Bambu Lab A2L"},
    {"N7", "Bambu Lab P2S"},
    {"N6", "Bambu Lab X2D"},
    {"C11", "Bambu Lab P1P"},
    {"C12", "Bambu Lab P1S"},
    {"C13", "Bambu Lab X1E"},
    {"O1D", "Bambu Lab H2D"},
    {"O1E", "Bambu Lab H2D Pro"},
    {"O1S", "Bambu Lab H2S"},
    {"O1C2", "Bambu Lab H2C"},
    {"BL-P001", "Bambu Lab X1 Carbon"},
    {"BL-P002", "Bambu Lab X1"},
    {"3DPrinter-X1-Carbon", "Bambu Lab X1 Carbon"},
    {"3DPrinter-X1", "Bambu Lab X1"},
}};

// Four decimal numbers of at most 255 between dots, and nothing else: no port, no scheme, and no
// leading zeros that some readers would take for octal.
bool is_dotted_quad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      // Stopping at the fourth digit also keeps `value` from overflowing on a long run of digits.
      if (++digits > 3) return false;
    }
    // A single "0" is allowed; "01" is not.
    if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

// Splits at CRLF and at a bare LF alike: "a\r\nb\nc" gives "a", "b" and "c". There is always at
// least one line, an empty one for empty text, so callers may use `front()`. The lines are views
// into `text`, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const auto crlf = text.find("\r\n", at);
    std::string_view piece =
        text.substr(at, crlf == std::string_view::npos ? text.npos : crlf - at);
    for (std::size_t from = 0;;) {
      const auto lf = piece.find('\n', from);
      lines.push_back(piece.substr(from, lf == std::string_view::npos ? piece.npos : lf - from));
      if (lf == std::string_view::npos) break;
      from = lf + 1;
    }
    if (crlf == std::string_view::npos) return lines;
    at = crlf + 2;
  }
}

std::string endpoint_text(const ip::udp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

std::optional<std::string_view> bambu_product_name(std::string_view model_code) {
  // The trimmed view needs this local copy, but the result points into the constant table and so
  // stays valid after the return.
  const std::string code = platform::text::decode_lossy(model_code);
  const std::string_view trimmed = platform::text::trim_white_space(code);
  for (const auto& [known, product] : kModels) {
    if (known == trimmed) return product;
  }
  return std::nullopt;
}

std::optional<DiscoveredPrinter> parse_ssdp_datagram(std::string_view datagram) {
  const std::string text = platform::text::decode_lossy(datagram);
  const auto lines = lines_of(text);
  const std::string_view first = platform::text::trim_white_space(lines.front());
  // This also turns away our own search, which starts with "M-SEARCH" and can come back to this
  // socket through the broadcast.
  if (!first.starts_with("NOTIFY") && !first.starts_with("HTTP/1.1 200")) return std::nullopt;

  std::map<std::string, std::string, std::less<>> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon separates, so a value such as "urn:bambulab-com:device:3dprinter:1"
    // stays whole. Names are stored in lower case, so the lookups below must use lower case too;
    // of a repeated header the last one counts.
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    headers.insert_or_assign(
        platform::text::ascii_lower(platform::text::trim_white_space(lines[i].substr(0, colon))),
        std::string(platform::text::trim_white_space(lines[i].substr(colon + 1))));
  }
  const auto header = [&](std::string_view name) -> const std::string* {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };

  // A notice names its device in "nt", an answer in "st"; a notice of another device type says
  // nothing about printers, whatever else it carries.
  const std::string* target = header("nt");
  if (!target) target = header("st");
  if (!target || target->find(kBambuDevice) == std::string::npos) return std::nullopt;
  const std::string* serial = header("usn");
  // The serial makes the key, so without it different printers would all share "bambu:".
  if (!serial || serial->empty()) return std::nullopt;
  const std::string* location = header("location");
  if (!location || !is_dotted_quad(*location)) return std::nullopt;

  const std::string* model_code = header("devmodel.bambu.com");
  const auto product = bambu_product_name(model_code ? *model_code : std::string_view());
  const std::string* own_name = header("devname.bambu.com");

  DiscoveredPrinter printer;
  printer.key = fmt::format("bambu:{}", *serial);
  printer.kind = PrinterKind::BambuConnect;
  printer.vendor = "BBL";
  if (product) printer.model = std::string(*product);
  // The printer's own name comes first, then the product name, then a general one. An unknown
  // model code thus still gives a printer, only without a model.
  if (own_name && !own_name->empty()) {
    printer.name = *own_name;
  } else {
    printer.name = product ? std::string(*product) : std::string("Bambu Lab printer");
  }
  printer.host = *location;
  printer.serial = *serial;
  printer.needs = PrinterNeeds::Nothing;
  return printer;
}

Task<std::vector<DiscoveredPrinter>> search_ssdp(Duration window) {
  auto ex = co_await asio::this_coro::executor;
  ip::udp::socket socket(ex);
  boost::system::error_code error;
  socket.open(ip::udp::v4(), error);
  // Each step runs only if the ones before it worked, so `error` keeps the first failure. The
  // reuse options must be set before the bind to let it share the port with another socket that
  // sets them too; sending to the broadcast address needs the broadcast option.
  if (!error) socket.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) socket.set_option(ReusePort(true), error);
  if (!error) socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) socket.bind(ip::udp::endpoint(ip::address_v4::any(), kSsdpPort), error);
  if (error) {
    log::warn(kSsdpTarget, "can't listen for Bambu Lab printers on UDP {}: {}", kSsdpPort,
              error.message());
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::vector<DiscoveredPrinter>{};
  }
  const auto group = ip::make_address_v4("239.255.255.250");
  {
    // Without the group the search still hears unicast answers and broadcast notices.
    boost::system::error_code ignored;
    socket.set_option(ip::multicast::join_group(group, ip::address_v4::any()), ignored);
  }

  // Both searches leave from the socket bound to `kSsdpPort`, so answers sent back to the source
  // port arrive on it.
  const std::array<ip::udp::endpoint, 2> targets{
      ip::udp::endpoint(group, 1990), ip::udp::endpoint(ip::address_v4::broadcast(), kSsdpPort)};
  for (const auto& target : targets) {
    auto [sent, bytes] = co_await socket.async_send_to(asio::buffer(kSsdpSearch), target,
                                                       asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    // `sent` is the error code, so it is true when the send failed. That is only logged: the other
    // target is still tried, and notices can be heard even if both fail.
    if (sent) log::debug(kSsdpTarget, "M-SEARCH to {}: {}", endpoint_text(target), sent.message());
  }

  using namespace asio::experimental::awaitable_operators;
  // One absolute deadline for the whole loop, set after the searches are sent, so a steady flow of
  // datagrams can't stretch the window.
  asio::steady_timer deadline(ex, Clock::now() + window);
  std::map<std::string, DiscoveredPrinter> found;
  std::array<char, kReceiveBuffer> buffer{};
  ip::udp::endpoint sender;
  for (;;) {
    // Whichever finishes first cancels the other, and index 1 is the timer. `as_tuple` hands
    // errors back as values; as exceptions they would not count as a finish, and a failed receive
    // would leave the wait running until the deadline.
    auto next = co_await (socket.async_receive_from(asio::buffer(buffer), sender,
                                                    asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) break;
    const auto [received, size] = std::get<0>(next);
    // A failed receive (an ICMP error for an earlier send, say) leaves the socket usable.
    if (received) continue;
    // The view covers only the bytes just received, and the next receive overwrites them; the
    // parser copies what it keeps.
    if (auto printer = parse_ssdp_datagram(std::string_view(buffer.data(), size))) {
      std::string key = printer->key;
      found.insert_or_assign(std::move(key), std::move(*printer));
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);

  std::vector<DiscoveredPrinter> printers;
  printers.reserve(found.size());
  // The printers come out in the order of their keys, not in the order they answered.
  for (auto& [key, printer] : found) printers.push_back(std::move(printer));
  co_return printers;
}

}  // namespace dira::core
