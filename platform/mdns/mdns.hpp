// The mDNS/DNS-SD browser: it asks the system's Avahi daemon for the services of a type on the
// local network and queues what it learns, from a thread of its own, until the caller takes it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dira::platform::mdns {

// A service instance appeared; it is resolved separately.
struct ServiceFound {
  std::string full_name{};
};

// Where a service instance can be reached. Each resolution of the same instance repeats what
// earlier ones gave, so the latest event is the fullest.
struct ServiceResolved {
  // "{instance}.{type}.{domain}." with each '.' and '\' of the instance name escaped by a '\'.
  std::string full_name{};
  std::string host_name{};
  std::uint16_t port = 0;
  // IPv4 and IPv6, each address once.
  std::vector<boost::asio::ip::address> addresses{};
};

struct ServiceRemoved {
  std::string full_name{};
};

using BrowseEvent = std::variant<ServiceFound, ServiceResolved, ServiceRemoved>;

// The events of one browse, filled by the browser's thread and emptied by the caller's.
class EventQueue {
 public:
  void push(BrowseEvent event);
  // The oldest event, without waiting; nothing when none is queued.
  [[nodiscard]] std::optional<BrowseEvent> try_next();

 private:
  std::mutex mutex_;
  std::deque<BrowseEvent> events_;
};

class Browser {
 public:
  virtual ~Browser() = default;

  // Browses a service type such as "_http._tcp.local."; its events queue up until taken.
  virtual std::expected<std::shared_ptr<EventQueue>, std::string> browse(
      std::string_view service_type) = 0;
  // Ends the browse of a type; its queue keeps what arrived before.
  virtual std::expected<void, std::string> stop_browse(std::string_view service_type) = 0;
  // Ends every browse and lets the daemon go; the browser is of no further use.
  virtual void shutdown() = 0;
};

// A browser on the system's Avahi daemon. The error is Avahi's own text ("Daemon not running").
std::expected<std::unique_ptr<Browser>, std::string> start_browser();

// The full name of an instance: "{instance}.{type}.{domain}." with the dots and backslashes of
// the instance name escaped, so that the instance stays one label.
std::string full_service_name(std::string_view instance, std::string_view type,
                              std::string_view domain);

// "_http._tcp.local." as Avahi takes it: the type ("_http._tcp") and the domain ("local", empty
// for the default one). Nothing when the text has fewer than two labels.
struct TypeAndDomain {
  std::string type{};
  std::string domain{};
};
std::optional<TypeAndDomain> split_service_type(std::string_view service_type);

}  // namespace dira::platform::mdns
