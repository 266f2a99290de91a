// The browser on Avahi's client library. Avahi calls back on the thread of its threaded poll;
// every call into Avahi from another thread holds that poll's lock.
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <map>

#include "platform/log/log.hpp"
#include "platform/mdns/mdns.hpp"

namespace dira::platform::mdns {

namespace {

namespace ip = boost::asio::ip;

constexpr auto kTarget = log::kMdnsBrowserTarget;

std::string client_error(AvahiClient* client) {
  return avahi_strerror(avahi_client_errno(client));
}

std::optional<ip::address> to_address(const AvahiAddress& a, AvahiIfIndex interface) {
  if (a.proto == AVAHI_PROTO_INET) return ip::address_v4(ntohl(a.data.ipv4.address));
  if (a.proto == AVAHI_PROTO_INET6) {
    ip::address_v6::bytes_type bytes{};
    std::copy_n(a.data.ipv6.address, bytes.size(), bytes.begin());
    ip::address_v6 v6(bytes);
    // A link-local address is of no use without the interface it was seen on.
    if (v6.is_link_local() && interface >= 0) v6.scope_id(static_cast<unsigned long>(interface));
    return v6;
  }
  return std::nullopt;
}

class AvahiBrowser final : public Browser {
 public:
  AvahiBrowser() = default;
  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;
  ~AvahiBrowser() override { shutdown(); }

  std::expected<void, std::string> start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::unexpected("couldn't make Avahi's event loop");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                               &AvahiBrowser::on_client, this, &error);
    if (!client_) return std::unexpected(avahi_strerror(error));
    if (avahi_threaded_poll_start(poll_) < 0) {
      return std::unexpected("couldn't start Avahi's event thread");
    }
    running_ = true;
    return {};
  }

  std::expected<std::shared_ptr<EventQueue>, std::string> browse(
      std::string_view service_type) override {
    if (!client_) return std::unexpected("the browser was shut down");
    auto parts = split_service_type(service_type);
    if (!parts) return std::unexpected(fmt::format("not a service type: {}", service_type));
    auto entry = std::make_unique<Browse>();
    entry->service_type = std::string(service_type);
    entry->events = std::make_shared<EventQueue>();
    Lock lock(*this);
    entry->browser =
        avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, parts->type.c_str(),
                                  parts->domain.empty() ? nullptr : parts->domain.c_str(),
                                  AvahiLookupFlags(0), &AvahiBrowser::on_browse, entry.get());
    if (!entry->browser) return std::unexpected(client_error(client_));
    log::debug(kTarget, "browsing {}", service_type);
    auto events = entry->events;
    browses_.push_back(std::move(entry));
    return events;
  }

  std::expected<void, std::string> stop_browse(std::string_view service_type) override {
    Lock lock(*this);
    for (auto& entry : browses_) {
      if (entry->service_type != service_type || !entry->browser) continue;
      avahi_service_browser_free(entry->browser);
      entry->browser = nullptr;
      return {};
    }
    return std::unexpected(fmt::format("no browse of {}", service_type));
  }

  void shutdown() override {
    // Avahi's thread ends first, so that no callback runs while the client and the browses'
    // records go; freeing the client also frees the browsers and resolvers still open.
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    if (poll_) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    browses_.clear();
  }

 private:
  struct Browse {
    std::string service_type{};
    AvahiServiceBrowser* browser = nullptr;
    std::shared_ptr<EventQueue> events{};
    // Every address resolved so far, by full name; only Avahi's thread touches it.
    std::map<std::string, std::vector<ip::address>> addresses{};
  };

  // Holds the poll's lock while the thread runs; before it starts and after it stopped there is
  // nobody to exclude.
  class Lock {
   public:
    explicit Lock(AvahiBrowser& b) : poll_(b.running_ ? b.poll_ : nullptr) {
      if (poll_) avahi_threaded_poll_lock(poll_);
    }
    ~Lock() {
      if (poll_) avahi_threaded_poll_unlock(poll_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  static void on_client(AvahiClient* client, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) {
      log::warn(kTarget, "lost the Avahi daemon: {}", client_error(client));
    }
  }

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto& entry = *static_cast<Browse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        std::string full = full_service_name(name, type, domain);
        log::debug(kTarget, "found {}", full);
        entry.events->push(ServiceFound{std::move(full)});
        // Both address families are asked, each by a resolver of its own. Daemons answer IPv6
        // addresses over IPv4 but, by default, not IPv4 addresses over IPv6, so an announcement
        // heard over IPv6 is only asked for its IPv6 address.
        AvahiClient* client = avahi_service_browser_get_client(browser);
        for (const AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
          if (protocol == AVAHI_PROTO_INET6 && family == AVAHI_PROTO_INET) continue;
          if (!avahi_service_resolver_new(client, interface, protocol, name, type, domain, family,
                                          AvahiLookupFlags(0), &AvahiBrowser::on_resolve,
                                          userdata)) {
            log::debug(kTarget, "couldn't resolve {}: {}", name, client_error(client));
          }
        }
        break;
      }
      case AVAHI_BROWSER_REMOVE:
        entry.events->push(ServiceRemoved{full_service_name(name, type, domain)});
        break;
      case AVAHI_BROWSER_FAILURE:
        log::warn(kTarget, "browsing {} failed: {}", entry.service_type,
                  client_error(avahi_service_browser_get_client(browser)));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char* host_name, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                         void* userdata) {
    auto& entry = *static_cast<Browse*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND) {
      ServiceResolved resolved{.full_name = full_service_name(name, type, domain),
                               .host_name = host_name ? host_name : "",
                               .port = port};
      auto& known = entry.addresses[resolved.full_name];
      if (auto a = address ? to_address(*address, interface) : std::nullopt;
          a && std::ranges::find(known, *a) == known.end()) {
        known.push_back(*a);
      }
      resolved.addresses = known;
      log::debug(kTarget, "resolved {} at {} port {}", resolved.full_name, resolved.host_name,
                 port);
      entry.events->push(std::move(resolved));
    } else {
      log::debug(kTarget, "couldn't resolve {}: {}", name,
                 client_error(avahi_service_resolver_get_client(resolver)));
    }
    avahi_service_resolver_free(resolver);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  // The callbacks hold pointers to these records, so they live until the browser shuts down.
  std::vector<std::unique_ptr<Browse>> browses_;
};

}  // namespace

std::expected<std::unique_ptr<Browser>, std::string> start_browser() {
  auto browser = std::make_unique<AvahiBrowser>();
  if (auto started = browser->start(); !started) return std::unexpected(started.error());
  return browser;
}

}  // namespace dira::platform::mdns
