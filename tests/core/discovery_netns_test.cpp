// Discovery on a real network: multicast, broadcast and an Avahi daemon, all inside the private
// network namespace that tests/harness/netns.sh makes. Outside it every case skips.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "dira-core/src/discovery/discovery.hpp"
#include "dira-core/src/discovery/mdns.hpp"
#include "dira-core/src/discovery/refresh.hpp"
#include "dira-core/src/discovery/ssdp.hpp"
#include "platform/log/capture.hpp"
#include "platform/mdns/mdns.hpp"
#include "platform/process/process.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/discovery_kit.hpp"
#include "tests/fakes/server.hpp"

namespace dira::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace mdns = platform::mdns;

// Only the harness's namespace has exactly these interfaces; anywhere else a packet of ours could
// reach a real network.
bool in_private_network() {
  // Read first, so without the flag the interfaces are not even listed. Only the exact value "1"
  // counts.
  const char* flag = std::getenv("DIRA_TEST_NETNS");
  if (!flag || std::string_view(flag) != "1") return false;
  const std::set<std::string> allowed{"lo", "dira0", "dira1"};
  // The list is allocated by the call and has to be given back with if_freenameindex, so the loop
  // below has no early return.
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  bool only_ours = true;
  // An entry with index 0 ends the array. One interface outside the set, say `eth0`, makes the
  // result false for good; a member of the set that is absent does not.
  for (auto* n = names; n->if_index != 0; ++n) only_ours &= allowed.contains(n->if_name);
  ::if_freenameindex(names);
  return only_ours;
}

// Takes the port in host order; htons turns it into the network order that sockaddr_in wants, and
// inet_pton writes the address in that order already.
sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A Bambu Lab printer's side of SSDP: it listens for the search on the group's port 1990, answers
// the searcher directly, and then sends its notices to the group and as a broadcast on 2021.
class SsdpResponder {
 public:
  // `answers` go out in the order given, and an empty notice is not sent.
  SsdpResponder(std::vector<std::string> answers, std::string group_notice,
                std::string broadcast_notice)
      : answers_(std::move(answers)),
        group_notice_(std::move(group_notice)),
        broadcast_notice_(std::move(broadcast_notice)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Bound to the wildcard address, so that datagrams addressed to the group are taken as well as
    // those to the host.
    const auto any = ipv4("0.0.0.0", 1990);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ip_mreqn join{};
    ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
    EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    // Started last: the socket is bound and in the group, so a search sent right after
    // construction waits in the socket until serve() reads it. The members declared after
    // `thread_` exist by now too, because this is the constructor's body.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag lets serve() leave its loop, the join waits for that, and only
  // then is the descriptor closed, which the thread would otherwise still be using.
  ~SsdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // Returns a copy made under the lock, since the serving thread may be adding to the list.
  std::vector<std::string> searches() {
    std::lock_guard lock(mutex_);
    return searches_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 20 ms limit bounds how long the destructor waits for `stop_` to be noticed. A timeout
      // gives 0 and an error a negative number; both go round again.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const auto n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) continue;
      {
        // The lock covers just the list and is released before anything is sent.
        std::lock_guard lock(mutex_);
        searches_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
      // Whatever arrives is treated as a search. The answers go back to the sender's own address
      // and port, while the notices go to kSsdpPort; this socket listens on 1990, so it does not
      // hear its own notices.
      for (const auto& answer : answers_) send(answer, from);
      send(group_notice_, ipv4("239.255.255.250", kSsdpPort));
      send(broadcast_notice_, ipv4("255.255.255.255", kSsdpPort));
    }
  }
  void send(const std::string& datagram, const sockaddr_in& to) {
    if (datagram.empty()) return;
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

  std::vector<std::string> answers_;
  std::string group_notice_, broadcast_notice_;
  int fd_ = -1;
  // Written by the destroying thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> searches_;
};

// `first_line` decides whether this is an answer or a notice; both carry the device type as NT.
// The parameters come as name, then model, but the headers are written the other way round.
std::string bambu_datagram(std::string_view first_line, std::string_view serial,
                           std::string_view name, std::string_view model) {
  return fmt::format(
      "{}\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: {}\r\nLocation: 192.0.2.40\r\n"
      "DevModel.bambu.com: {}\r\nDevName.bambu.com: {}\r\n\r\n",
      first_line, serial, model, name);
}

// A service announced by the harness's Avahi daemon for as long as the object lives.
class Published {
 public:
  // The child keeps running and with it the announcement. If it can't be started the test is
  // marked failed, `child_` stays empty and the destructor has nothing to stop.
  explicit Published(std::vector<std::string> args) {
    platform::process::Command command("avahi-publish");
    for (auto& a : args) command.arg(std::move(a));
    auto child = command.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
  }
  // Asks the child to end and then waits for it, so that no process is left behind as a zombie.
  ~Published() {
    if (!child_) return;
    ::kill(child_->id(), SIGTERM);
    (void)child_->wait();
  }

 private:
  std::optional<platform::process::Child> child_;
};

// Arguments for announcing one service. The type is the short form such as `_http._tcp`; browsing
// uses the form with `.local.` behind it.
std::vector<std::string> announce(std::string name, std::string type, int port) {
  return {"-s", std::move(name), std::move(type), std::to_string(port)};
}

// Waits until the daemon resolves every named service of `type`, so that a browse after it sees
// them all.
void wait_resolved(std::map<std::string, std::set<std::string>> names_by_type) {
  auto browser = mdns::start_browser();
  ASSERT_TRUE(browser) << browser.error();
  // A queue per type, kept together with its type, which is needed later to cut the instance name
  // out of the full name.
  std::vector<std::pair<std::string, std::shared_ptr<mdns::EventQueue>>> queues;
  for (const auto& [type, names] : names_by_type) {
    auto queue = (*browser)->browse(type);
    ASSERT_TRUE(queue) << queue.error();
    queues.emplace_back(type, *queue);
  }
  const bool all = eventually(
      [&] {
        for (auto& [type, queue] : queues) {
          // try_next empties the queue without waiting. Events other than a resolved service are
          // dropped, and erasing a name that isn't awaited does nothing, so other services on the
          // network do no harm.
          while (auto event = queue->try_next()) {
            if (const auto* r = std::get_if<mdns::ServiceResolved>(&*event)) {
              names_by_type[type].erase(instance_name(r->full_name, type));
            }
          }
        }
        return std::ranges::all_of(names_by_type, [](const auto& e) { return e.second.empty(); });
      },
      fakes::kSafetyTimeout);
  // An EXPECT rather than an ASSERT, so the browser is shut down after a timeout too.
  EXPECT_TRUE(all) << "the daemon never resolved every published service";
  (*browser)->shutdown();
}

// The services on `ports` only: the daemon may still hold what an earlier case published, for
// the second that its goodbye takes.
std::string describe(const std::vector<MdnsService>& services, std::set<int> ports) {
  // The set sorts the lines, which makes the text independent of the order in which services
  // answered. Equal lines become one.
  std::set<std::string> lines;
  for (const auto& s : services) {
    if (!ports.contains(s.port)) continue;
    lines.insert(fmt::format("{} {} {}:{}", s.name, s.service_type, s.address.to_string(), s.port));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Here a line is key, name, model and host, with `-` for a model that isn't known.
std::string describe(const std::vector<DiscoveredPrinter>& printers) {
  std::set<std::string> lines;
  for (const auto& p : printers) {
    lines.insert(fmt::format("{} {} {} {}", p.key, p.name, p.model.value_or("-"), p.host));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// GTEST_SKIP in SetUp keeps the test's body from running, so outside the namespace no socket is
// opened and nothing is published.
class Network : public AgentFixture {
 protected:
  void SetUp() override {
    if (!in_private_network()) {
      GTEST_SKIP() << "runs only inside tests/harness/netns.sh's private network namespace";
    }
  }
};

// The first and third answers have the same serial, and the later name, `Workshop`, is the one
// kept. The router's answer is for another device type and is left out. SERIAL-B has an empty name
// and is shown by its model's; the code `XYZ` is not a known one, so SERIAL-C has no model.
TEST_F(Network, SsdpHearsAnswersAndNoticesOfBambuPrinters) {
  SsdpResponder printer(
      {bambu_datagram("HTTP/1.1 200 OK", "SERIAL-A", "First name", "C12"),
       "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: router\r\nLocation: 192.0.2.254\r\n\r\n",
       bambu_datagram("HTTP/1.1 200 OK", "SERIAL-A", "Workshop", "C12")},
      bambu_datagram("NOTIFY * HTTP/1.1", "SERIAL-B", "", "N2S"),
      bambu_datagram("NOTIFY * HTTP/1.1", "SERIAL-C", "Garage", "XYZ"));
  const auto found = rt.block_on(search_ssdp(2s));
  EXPECT_EQ(describe(found),
            "bambu:SERIAL-A Workshop Bambu Lab P1S 192.0.2.40\n"
            "bambu:SERIAL-B Bambu Lab A1 Bambu Lab A1 192.0.2.40\n"
            "bambu:SERIAL-C Garage - 192.0.2.40\n");
  // One search and no more in the two seconds, byte for byte the constant.
  EXPECT_EQ(printer.searches(), std::vector<std::string>{std::string(kSsdpSearch)});
}

// Two services share port 5000, and the specific type is listed instead of `_http._tcp`. The name
// holds a dot and a backslash, which must survive the escaping on the way.
TEST_F(Network, MdnsListsResolvedServicesOncePerAddressAndPort) {
  Published octo(announce("Octo.Print\\1", "_octoprint._tcp", 5000));
  Published octo_web(announce("Octo.Print\\1", "_http._tcp", 5000));
  Published voron(announce("Voron", "_moonraker._tcp", 7125));
  Published web(announce("Plain web", "_http._tcp", 8080));
  // Only an IPv6 address, on a host of its own.
  Published six_host({"-a", "-R", "six.local", "2001:db8::6"});
  // Resolved like the others, so wait_resolved can wait for it, yet it must not be listed.
  Published six({"-s", "-H", "six.local", "Six", "_http._tcp", "8081"});
  wait_resolved({{"_octoprint._tcp.local.", {"Octo.Print\\1"}},
                 {"_moonraker._tcp.local.", {"Voron"}},
                 {"_http._tcp.local.", {"Octo.Print\\1", "Plain web", "Six"}}});

  // Port 8081 is among those asked for, so the IPv6-only service would show up if it were listed.
  EXPECT_EQ(describe(browse_mdns(2s), {5000, 7125, 8080, 8081}),
            "Octo.Print\\1 _octoprint._tcp.local. 127.0.0.1:5000\n"
            "Plain web _http._tcp.local. 127.0.0.1:8080\n"
            "Voron _moonraker._tcp.local. 127.0.0.1:7125\n");
}

TEST_F(Network, ABusyBambuPortLeavesTheMdnsHalf) {
  // Bound without SO_REUSEADDR, so that a second bind to the port fails with "Address already in
  // use". It must stay open until discover has returned.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto any = ipv4("0.0.0.0", kSsdpPort);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  Published voron(announce("Voron 2", "_moonraker._tcp", 7126));
  wait_resolved({{"_moonraker._tcp.local.", {"Voron 2"}}});

  // Set up before discover, since the warning is written while that runs.
  log::ScopedCapture capture;
  const auto found = rt.block_on(discover(2s));
  ::close(blocker);
  // The failed half gives an empty list and a warning; the services found over mDNS are still
  // returned.
  EXPECT_TRUE(found.bambu.empty());
  EXPECT_EQ(describe(found.mdns, {7126}), "Voron 2 _moonraker._tcp.local. 127.0.0.1:7126\n");
  EXPECT_TRUE(capture.contains(log::Level::warn, "dira_core::discovery::ssdp",
                               "can't listen for Bambu Lab printers on UDP 2021: Address already "
                               "in use"));
}

// Runs a whole refresh: the announced ports belong to fake servers, so the HTTP probes get real
// answers. A 403 for the version and a 204 from the app keys probe lead to `approval`.
TEST_F(Network, ARefreshListsThePrintersOnTheNetwork) {
  fakes::FakeServer moonraker, octoprint;
  moonraker.on("GET", "/server/info", fakes::reply_json(200, R"({"result":{}})"));
  octoprint.on("GET", "/api/version", fakes::reply_json(403, "{}"));
  octoprint.on("GET", "/plugin/appkeys/probe", fakes::reply_text(204, ""));
  Published moon(announce("bench voron", "_moonraker._tcp", moonraker.port()));
  Published octo(announce("Ender", "_octoprint._tcp", octoprint.port()));
  wait_resolved(
      {{"_moonraker._tcp.local.", {"bench voron"}}, {"_octoprint._tcp.local.", {"Ender"}}});
  // Empty notices: this printer is found by its direct answer alone.
  SsdpResponder bambu({bambu_datagram("HTTP/1.1 200 OK", "SERIAL-X", "Bambu", "N1")}, "", "");

  auto o = options();
  o.discovery_timeout = 2s;
  // The pass under test is the real discover, with the two seconds set above as its limit.
  o.timings.discovery_pass = &discover;
  make_agent(std::move(o));
  agent->state.with([](AgentState& s) { s.dira = DiraState::Linked; });
  rt.block_on(refresh_printers(agent));

  // Compared without sorting, so the order of the list is part of what is expected.
  EXPECT_EQ(
      name_kind_needs(snapshot().discovered),
      (std::vector<std::string>{"Bambu bambu_connect nothing", "bench voron moonraker nothing",
                                "Ender octoprint approval"}));
}

}  // namespace
}  // namespace dira::core
