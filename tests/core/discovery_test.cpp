// The parts of discovery that need no network of their own: reading SSDP answers, the mDNS
// browse over a fake browser, and the HTTP probes against fake printers on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dira-core/src/discovery/mdns.hpp"
#include "dira-core/src/discovery/refresh.hpp"
#include "dira-core/src/discovery/ssdp.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/discovery_kit.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/fakes/server.hpp"

namespace dira::core {
namespace {

using namespace std::chrono_literals;
using testing::service_at;
namespace mdns = platform::mdns;
namespace ip = boost::asio::ip;

// Puts the whole record on one line: key, kind, vendor, model, name, host, port, serial and needs.
// An absent field shows as `-` and an absent printer as `nothing`, so one comparison covers
// everything.
std::string describe(const std::optional<DiscoveredPrinter>& p) {
  if (!p) return "nothing";
  return fmt::format("{} | {} | {} | {} | {} | {} | {} | {} | {}", p->key, wire_name(p->kind),
                     p->vendor.value_or("-"), p->model.value_or("-"), p->name, p->host,
                     p->port ? std::to_string(*p->port) : "-", p->serial.value_or("-"),
                     wire_name(p->needs));
}

// ---- SSDP answers ----

TEST(SsdpDatagram, ReadsBambuPrintersAndIgnoresEverythingElse) {
  // The headers that complete a valid datagram, with the blank line that ends it. Cases put a
  // first line and a device type in front, so whatever turns such a case into `nothing` is in that
  // front part.
  const std::string ok_tail =
      "USN: 01S00A123456789\r\nLocation: 192.0.2.7\r\nDevModel.bambu.com: C12\r\n"
      "DevName.bambu.com: Workshop P1S\r\n\r\n";
  struct Case {
    std::string name;
    // Raw bytes as they would arrive. In the lone CR case the USN text becomes part of the NT
    // value, so the type no longer matches and there is no serial either.
    std::string datagram;
    // The name falls back in two steps: DevName if it isn't blank, then the product name for the
    // model code, then a general name. Code `N1` without a DevName therefore gives the same text
    // for name and model.
    std::string expected;  // host | serial | name | model, or "nothing"
  } cases[] = {
      {"unicast answer with only ST",
       "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\n" + ok_tail,
       "192.0.2.7 | 01S00A123456789 | Workshop P1S | Bambu Lab P1S"},
      {"notice", "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n" + ok_tail,
       "192.0.2.7 | 01S00A123456789 | Workshop P1S | Bambu Lab P1S"},
      {"a leaving printer's notice counts alike",
       "NOTIFY * HTTP/1.1\r\nNTS: ssdp:byebye\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n"
       "Cache-Control: max-age=1800\r\n" +
           ok_tail,
       "192.0.2.7 | 01S00A123456789 | Workshop P1S | Bambu Lab P1S"},
      {"NT of another device wins over a Bambu ST",
       "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nST: urn:bambulab-com:device:3dprinter:1\r\n" +
           ok_tail,
       "nothing"},
      {"header names in any case, no space after the colon",
       "  HTTP/1.1 200 OK\r\nst:urn:bambulab-com:device:3dprinter:1\r\nUsn:SER1\r\n"
       "LOCATION:192.0.2.8\r\n\r\n",
       "192.0.2.8 | SER1 | Bambu Lab printer | -"},
      {"lines ended by LF alone",
       "NOTIFY * HTTP/1.1\nNT: urn:bambulab-com:device:3dprinter:1\nUSN: SER2\n"
       "Location: 192.0.2.9\nDevModel.bambu.com: N1\n\n",
       "192.0.2.9 | SER2 | Bambu Lab A1 mini | Bambu Lab A1 mini"},
      {"a lone CR does not end a line",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\rUSN: SER3\r\n"
       "Location: 192.0.2.9\r\n\r\n",
       "nothing"},
      {"a later header replaces an earlier one",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: OLD\r\nUSN: NEW\r\n"
       "Location: 192.0.2.1\r\nLocation: 192.0.2.2\r\n\r\n",
       "192.0.2.2 | NEW | Bambu Lab printer | -"},
      {"Unicode white space is trimmed; a name of only white space is absent",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN:\u00a0SER4\u3000\r\n"
       "Location: 192.0.2.3\u2003\r\nDevModel.bambu.com: \u00a0O1C2 \r\n"
       "DevName.bambu.com: \u3000 \r\n\r\n",
       "192.0.2.3 | SER4 | Bambu Lab H2C | Bambu Lab H2C"},
      {"invalid UTF-8 in a name is replaced",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: SER5\r\n"
       "Location: 192.0.2.4\r\nDevName.bambu.com: Lab \xff\r\n\r\n",
       "192.0.2.4 | SER5 | Lab \uFFFD | -"},
      {"USN of only spaces",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN:    \r\n"
       "Location: 192.0.2.4\r\n\r\n",
       "nothing"},
      {"location with a port",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\n"
       "Location: 192.0.2.4:8883\r\n\r\n",
       "nothing"},
      {"location as a web address",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\n"
       "Location: http://192.0.2.4/desc.xml\r\n\r\n",
       "nothing"},
      {"location with a leading zero",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\n"
       "Location: 192.0.2.04\r\n\r\n",
       "nothing"},
      {"no location",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\n\r\n", "nothing"},
      {"no USN",
       "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nLocation: 192.0.2.4\r\n",
       "nothing"},
      {"neither NT nor ST", "NOTIFY * HTTP/1.1\r\nUSN: S\r\nLocation: 192.0.2.4\r\n\r\n",
       "nothing"},
      {"our own search", std::string(kSsdpSearch), "nothing"},
      {"an error answer",
       "HTTP/1.1 404 Not Found\r\nST: urn:bambulab-com:device:3dprinter:1\r\n" + ok_tail,
       "nothing"},
      {"empty datagram", "", "nothing"},
  };
  for (const auto& c : cases) {
    const auto found = parse_ssdp_datagram(c.datagram);
    // The record is reduced to the four fields that the cases vary; the next test compares the
    // rest.
    const std::string got =
        found ? fmt::format("{} | {} | {} | {}", found->host, found->serial.value_or("-"),
                            found->name, found->model.value_or("-"))
              : "nothing";
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The serial appears twice, as the serial itself and behind `bambu:` in the key, so the key
// doesn't depend on the address. The port is absent because the datagram gives none.
TEST(SsdpDatagram, FillsTheWholeRecord) {
  const auto found = parse_ssdp_datagram(
      "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P00C\r\n"
      "Location: 192.0.2.7\r\nDevModel.bambu.com: C12\r\n\r\n");
  EXPECT_EQ(describe(found),
            "bambu:01P00C | bambu_connect | BBL | Bambu Lab P1S | Bambu Lab P1S | 192.0.2.7 | - | "
            "01P00C | nothing");
}

TEST(SsdpDatagram, TheSearchIsTheExpectedBytes) {
  // The two checks below cover the first 49 bytes and the last 43. The length pins the size of
  // what lies between, 121 - 92 = 29 bytes.
  EXPECT_EQ(kSsdpSearch.size(), 121u);
  EXPECT_TRUE(kSsdpSearch.starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\n"));
  EXPECT_TRUE(kSsdpSearch.ends_with("ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n"));
}

// The printers by the names Bambu Lab gives them, written here by hand rather than taken from
// the code's table, with the model codes each announces (the X1 models have two).
TEST(BambuModels, KnownCodesHaveTheVendorsProductNames) {
  // Product name first, then the codes that must lead to it. Two codes may share a name, but a
  // code stands for one product.
  const std::pair<std::string_view, std::vector<std::string_view>> vendor_models[] = {
      {"X1 Carbon", {"BL-P001", "3DPrinter-X1-Carbon"}},
      {"X1", {"BL-P002", "3DPrinter-X1"}},
      {"X1E", {"C13"}},
      {"P1P", {"C11"}},
      {"P1S", {"C12"}},
      {"P2S", {"N7"}},
      {"A1 mini", {"N1"}},
      {"A1", {"N2S"}},
      {"A2L", {"N9"}},
      {"X2D", {"N6"}},
      {"H2D", {"O1D"}},
      {"H2D Pro", {"O1E"}},
      {"H2S", {"O1S"}},
      {"H2C", {"O1C2"}},
  };
  for (const auto& [model, announced] : vendor_models) {
    for (const auto code : announced) {
      const auto got = bambu_product_name(code);
      // value_or turns a missing entry into a readable text, so the failure names the code instead
      // of reading an empty optional.
      EXPECT_EQ(got.value_or("(none)"), fmt::format("Bambu Lab {}", model)) << code;
    }
  }

  // The code is read with the white space around it taken off, and otherwise exactly.
  EXPECT_EQ(bambu_product_name(" \tC12\u3000").value_or("(none)"), "Bambu Lab P1S");
  // Neither another case, nor a prefix of a code, nor a product's short name is accepted as a
  // code.
  for (const std::string_view unknown : {"c12", "C1", "X1", "P1S", ""}) {
    EXPECT_FALSE(bambu_product_name(unknown).has_value()) << unknown;
  }
}

// ---- mDNS ----

TEST(MdnsNames, InstanceNamesAreUnescaped) {
  // The type is cut from the end, trailing dots go, and then the escapes are undone:
  // `Octo\.Print\\2` becomes `Octo.Print\2`. If the name doesn't end in the given type, as in the
  // last case, it is kept whole apart from its trailing dots.
  struct Case {
    std::string_view full, type, expected;
  } cases[] = {
      {"Voron._moonraker._tcp.local.", "_moonraker._tcp.local.", "Voron"},
      {"Octo\\.Print\\\\2._octoprint._tcp.local.", "_octoprint._tcp.local.", "Octo.Print\\2"},
      {"My Printer (2)._http._tcp.local.", "_http._tcp.local.", "My Printer (2)"},
      {"Dots.._http._tcp.local.", "_http._tcp.local.", "Dots"},
      {"Other._http._tcp.local..", "_octoprint._tcp.local.", "Other._http._tcp.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_name(c.full, c.type), c.expected) << c.full;
}

// Builds the event that a browser reports for a resolved service. make_address reads IPv4 and IPv6
// text alike, so a case can mix them.
mdns::ServiceResolved resolved(std::string full, std::uint16_t port,
                               std::vector<std::string> addresses) {
  mdns::ServiceResolved r{.full_name = std::move(full), .host_name = "host.local.", .port = port};
  for (const auto& a : addresses) r.addresses.push_back(ip::make_address(a));
  return r;
}

// Joins the finds with commas in the container's own order; no finds give an empty text.
std::string describe(const MdnsFinds& found) {
  std::string out;
  for (const auto& [key, s] : found) {
    out += fmt::format("{}{} {} {}:{}", out.empty() ? "" : ", ", s.name, s.service_type,
                       s.address.to_string(), s.port);
  }
  return out;
}

// Address and port together identify a service. `_http._tcp` is the generic type: it never
// displaces a specific one, but gives way to a specific one and also to a later generic one.
// Between two specific types the first stays. The address kept is the IPv4 one, and a service
// without any is left out.
TEST(MdnsFinds, OneServicePerAddressAndPortAndSpecificTypesWin) {
  constexpr std::string_view kOcto = "_octoprint._tcp.local.";
  constexpr std::string_view kHttp = "_http._tcp.local.";
  constexpr std::string_view kMoon = "_moonraker._tcp.local.";
  struct Seen {
    std::string_view type;
    std::string instance;
    std::uint16_t port;
    std::vector<std::string> addresses;
  };
  struct Case {
    std::string name;
    std::vector<Seen> seen;
    std::string expected;
  } cases[] = {
      {"specific first, generic later",
       {{kOcto, "Octo", 80, {"192.0.2.5"}}, {kHttp, "Web", 80, {"192.0.2.5"}}},
       "Octo _octoprint._tcp.local. 192.0.2.5:80"},
      {"generic first, specific replaces it",
       {{kHttp, "Web", 80, {"192.0.2.5"}}, {kOcto, "Octo", 80, {"192.0.2.5"}}},
       "Octo _octoprint._tcp.local. 192.0.2.5:80"},
      {"two specific types keep the first",
       {{kOcto, "Octo", 80, {"192.0.2.5"}}, {kMoon, "Moon", 80, {"192.0.2.5"}}},
       "Octo _octoprint._tcp.local. 192.0.2.5:80"},
      {"a later generic replaces a generic",
       {{kHttp, "First", 80, {"192.0.2.5"}}, {kHttp, "Second", 80, {"192.0.2.5"}}},
       "Second _http._tcp.local. 192.0.2.5:80"},
      {"other ports are other services",
       {{kOcto, "Octo", 80, {"192.0.2.5"}}, {kMoon, "Moon", 7125, {"192.0.2.5"}}},
       "Octo _octoprint._tcp.local. 192.0.2.5:80, Moon _moonraker._tcp.local. 192.0.2.5:7125"},
      {"only IPv6 addresses", {{kMoon, "Six", 7125, {"fe80::1", "2001:db8::5"}}}, ""},
      {"the IPv4 address of a dual-stack service",
       {{kMoon, "Dual", 7125, {"2001:db8::5", "192.0.2.6"}}},
       "Dual _moonraker._tcp.local. 192.0.2.6:7125"},
  };
  for (const auto& c : cases) {
    // A new container per case, filled in the order listed, because the outcome depends on which
    // service comes first.
    MdnsFinds found;
    for (const auto& s : c.seen) {
      // The instance goes into the full name unescaped, which works because the names in these
      // cases hold neither dots nor backslashes.
      keep_resolved(found, resolved(s.instance + "." + std::string(s.type), s.port, s.addresses),
                    s.type);
    }
    EXPECT_EQ(describe(found), c.expected) << c.name;
  }
}

TEST(MdnsNames, FullNamesEscapeTheInstanceAndRoundTrip) {
  const std::string full = mdns::full_service_name("Octo.Print \\ 2", "_octoprint._tcp", "local");
  EXPECT_EQ(full, "Octo\\.Print \\\\ 2._octoprint._tcp.local.");
  EXPECT_EQ(instance_name(full, "_octoprint._tcp.local."), "Octo.Print \\ 2");
  const auto split = mdns::split_service_type("_http._tcp.local.");
  // An ASSERT, because the result is dereferenced next.
  ASSERT_TRUE(split);
  EXPECT_EQ(split->type, "_http._tcp");
  EXPECT_EQ(split->domain, "local");
  // A single label has no protocol part and so can't be split.
  EXPECT_FALSE(mdns::split_service_type("_http."));
}

// A browser that hands out prepared events and remembers what it was asked.
class FakeBrowser : public mdns::Browser {
 public:
  // Shared with the test, as the browser itself belongs to browse_mdns and can't be asked once
  // that has returned.
  struct Calls {
    std::vector<std::string> browsed;
    std::vector<std::string> stopped;
    bool shut_down = false;
  };

  FakeBrowser(std::map<std::string, std::vector<mdns::BrowseEvent>> events,
              std::set<std::string> refused, std::shared_ptr<Calls> calls)
      : events_(std::move(events)), refused_(std::move(refused)), calls_(std::move(calls)) {}

  std::expected<std::shared_ptr<mdns::EventQueue>, std::string> browse(
      std::string_view type) override {
    // Noted before the refusal, so refused types are in the list too.
    calls_->browsed.emplace_back(type);
    if (refused_.contains(std::string(type))) return std::unexpected("Bad state");
    auto queue = std::make_shared<mdns::EventQueue>();
    // The events are in the queue before it is handed out, so the tests need no real waiting and 1
    // ms of browsing is enough. A type without prepared events gets an empty queue.
    for (auto& e : events_[std::string(type)]) queue->push(e);
    return queue;
  }
  // Fails each time, to show that an error while stopping changes neither the result nor the rest
  // of the clean-up.
  std::expected<void, std::string> stop_browse(std::string_view type) override {
    calls_->stopped.emplace_back(type);
    return std::unexpected("Bad state");
  }
  void shutdown() override { calls_->shut_down = true; }

 private:
  std::map<std::string, std::vector<mdns::BrowseEvent>> events_;
  std::set<std::string> refused_;
  std::shared_ptr<Calls> calls_;
};

TEST(MdnsBrowse, TakesResolvedServicesOfTheTypesThatCouldBeBrowsed) {
  auto calls = std::make_shared<FakeBrowser::Calls>();
  // What is prepared for the refused type must not appear. `Octo web` has the address and port of
  // `Octo` and loses to the specific type. The last one has an escaped dot in its name and an IPv6
  // address before its IPv4 one.
  std::map<std::string, std::vector<mdns::BrowseEvent>> events{
      {"_moonraker._tcp.local.", {resolved("Lost._moonraker._tcp.local.", 7125, {"192.0.2.9"})}},
      {"_octoprint._tcp.local.",
       {mdns::ServiceFound{"Octo._octoprint._tcp.local."},
        resolved("Octo._octoprint._tcp.local.", 80, {"192.0.2.5"}),
        mdns::ServiceRemoved{"Gone._octoprint._tcp.local."}}},
      {"_http._tcp.local.",
       {resolved("Octo web._http._tcp.local.", 80, {"192.0.2.5"}),
        resolved("Prusa\\.XL._http._tcp.local.", 8080, {"fe80::2", "192.0.2.6"})}},
  };
  log::ScopedCapture capture;
  // browse_mdns takes the way to start a browser as an argument, which is where the fake comes in.
  const auto found =
      browse_mdns(1ms, [&]() -> std::expected<std::unique_ptr<mdns::Browser>, std::string> {
        return std::make_unique<FakeBrowser>(
            events, std::set<std::string>{"_moonraker._tcp.local."}, calls);
      });
  // Put back under address and port, the same key that keep_resolved uses, so that describe can
  // print it.
  MdnsFinds by_key;
  for (const auto& s : found) by_key.emplace(std::pair{s.address, s.port}, s);
  EXPECT_EQ(describe(by_key),
            "Octo _octoprint._tcp.local. 192.0.2.5:80, Prusa.XL _http._tcp.local. 192.0.2.6:8080");
  // The types are asked for in the order of the constant, and the refusal of one doesn't keep the
  // later ones from being browsed.
  EXPECT_EQ(calls->browsed,
            (std::vector<std::string>(kMdnsServiceTypes.begin(), kMdnsServiceTypes.end())));
  // Stopping is requested for the refused type as well, in the same order.
  EXPECT_EQ(calls->stopped, calls->browsed);
  EXPECT_TRUE(calls->shut_down);
  // A refused browse and a failed stop are no reason to alarm the user: whatever is logged about
  // them stays below the warning level.
  for (const auto& r : capture.records()) EXPECT_LT(r.level, log::Level::warn) << r.message;
}

// Failing to start is not an error to the caller: the list is empty and the reason goes to the
// log, behind "mDNS unavailable".
TEST(MdnsBrowse, ABrowserThatCannotStartIsWarnedAboutAndFindsNothing) {
  log::ScopedCapture capture;
  const auto found =
      browse_mdns(1ms, []() -> std::expected<std::unique_ptr<mdns::Browser>, std::string> {
        return std::unexpected("Daemon not running");
      });
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(capture.contains(log::Level::warn, "dira_core::discovery::mdns",
                               "mDNS unavailable: Daemon not running"));
}

TEST(MdnsBrowse, AvahiWithoutASystemBusIsUnavailable) {
  // No bus at this address, so nothing on this machine's network is asked.
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dira-test-system-bus");
  log::ScopedCapture capture;
  EXPECT_TRUE(browse_mdns(1ms).empty());
  EXPECT_TRUE(capture.contains(log::Level::warn, "dira_core::discovery::mdns",
                               "mDNS unavailable: Daemon not running"));
}

// ---- probes ----

struct Answer {
  std::string path;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// The client is made with nothing but a user agent; the time allowed for a probe is passed with
// each call instead.
class Probes : public ::testing::Test {
 protected:
  platform::Runtime rt;
  std::shared_ptr<http::HttpClient> client = *http::HttpClient::create({.user_agent = "test"});

  // Waits for the probe to end, so a service passed as a temporary outlives its use.
  std::optional<DiscoveredPrinter> probe(const MdnsService& service, Duration limit = 3s) {
    return rt.block_on(probe_service(*client, service, limit));
  }
};

// The service type decides which path is asked first. `_moonraker._tcp` gets one request: 200
// means open, 401 and 403 mean that a key is needed. The other two types get `/api/version`, and
// what that returns decides whether there is a second request.
TEST_F(Probes, DecideTheKindAndWhatAddingItNeeds) {
  const std::string moon = "_moonraker._tcp.local.", octo = "_octoprint._tcp.local.",
                    web = "_http._tcp.local.";
  // The realm `Printer API` is enough to recognise the printer. With any other realm the service's
  // name has to contain `prusa`, in any case, which is why the same kind of challenge passes for
  // `My PRUSA MK4` and fails for `Camera`.
  const std::string digest_realm = R"(Digest realm="Printer API", nonce="abc", qop="auth")";
  const std::string digest_other = R"(Digest realm="Web", nonce="abc")";
  struct Case {
    std::string name;
    std::string type;
    std::string instance;
    // Paths that aren't listed are not registered, and the case called 404 depends on that. Where
    // two challenges are sent, the first is Basic, so the matching Digest behind it has no effect.
    std::vector<Answer> answers;
    // For the octoprint type it is the app keys probe that decides: 204 gives `approval`, while
    // 200 or no such path gives nothing. The version request may return 200 or 403 without
    // changing that.
    std::string expected;  // kind needs, or "nothing"
    // The exact requests in their order. This shows what the result can't: a generic service is
    // not asked for app keys although the path would return 204, and a digest match ends the probe
    // after one request.
    std::vector<std::string> asked;
  } cases[] = {
      {"moonraker open",
       moon,
       "Voron",
       {{"/server/info", 200}},
       "moonraker nothing",
       {"/server/info"}},
      {"moonraker 401",
       moon,
       "Voron",
       {{"/server/info", 401}},
       "moonraker api_key",
       {"/server/info"}},
      {"moonraker 403",
       moon,
       "Voron",
       {{"/server/info", 403}},
       "moonraker api_key",
       {"/server/info"}},
      {"moonraker 404", moon, "Voron", {}, "nothing", {"/server/info"}},
      {"digest with the Printer API realm",
       web,
       "XL",
       {{"/api/version", 401, {{"WWW-Authenticate", digest_realm}}}},
       "prusalink password",
       {"/api/version"}},
      {"digest from a service named Prusa",
       web,
       "My PRUSA MK4",
       {{"/api/version", 401, {{"WWW-Authenticate", " dIgEsT realm=\"Web\""}}}},
       "prusalink password",
       {"/api/version"}},
      {"digest that names no Prusa",
       web,
       "Camera",
       {{"/api/version", 401, {{"WWW-Authenticate", digest_other}}}},
       "nothing",
       {"/api/version"}},
      {"only the first challenge counts",
       web,
       "Box",
       {{"/api/version",
         401,
         {{"WWW-Authenticate", "Basic realm=\"Printer API\""},
          {"WWW-Authenticate", digest_realm}}}},
       "nothing",
       {"/api/version"}},
      {"PrusaDira without a password",
       web,
       "Core One",
       {{"/api/version", 200, {}, R"({"server":"2.1.2","text":"PrusaDira 2.1.2"})"}},
       "prusalink nothing",
       {"/api/version"}},
      {"a web server that is no printer",
       web,
       "Router",
       {{"/api/version", 200, {}, R"({"server":"1.0"})"}},
       "nothing",
       {"/api/version"}},
      {"a generic service is never asked for app keys",
       web,
       "Octo",
       {{"/api/version", 403}, {"/plugin/appkeys/probe", 204}},
       "nothing",
       {"/api/version"}},
      {"octoprint with app keys",
       octo,
       "Octo",
       {{"/api/version", 403}, {"/plugin/appkeys/probe", 204}},
       "octoprint approval",
       {"/api/version", "/plugin/appkeys/probe"}},
      {"octoprint that answers its version",
       octo,
       "Octo",
       {{"/api/version", 200, {}, R"({"server":"1.10.2"})"}, {"/plugin/appkeys/probe", 204}},
       "octoprint approval",
       {"/api/version", "/plugin/appkeys/probe"}},
      {"octoprint without app keys",
       octo,
       "Octo",
       {{"/api/version", 403}},
       "nothing",
       {"/api/version", "/plugin/appkeys/probe"}},
      {"app keys answering 200 is not enough",
       octo,
       "Octo",
       {{"/api/version", 403}, {"/plugin/appkeys/probe", 200}},
       "nothing",
       {"/api/version", "/plugin/appkeys/probe"}},
      {"a Prusa digest wins over the octoprint type",
       octo,
       "Octo",
       {{"/api/version", 401, {{"WWW-Authenticate", digest_realm}}},
        {"/plugin/appkeys/probe", 204}},
       "prusalink password",
       {"/api/version"}},
  };
  for (const auto& c : cases) {
    // A server per case, so requests() holds what this probe sent and nothing from the case
    // before.
    fakes::FakeServer server;
    for (const auto& a : c.answers) {
      server.on("GET", a.path, fakes::reply_headers(a.status, a.headers, a.body));
    }
    const auto found = probe(service_at(server.port(), c.type, c.instance));
    const std::string got =
        found ? fmt::format("{} {}", wire_name(found->kind), wire_name(found->needs)) : "nothing";
    EXPECT_EQ(got, c.expected) << c.name;
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) asked.push_back(r.method + " " + r.path);
    // The table lists bare paths; GET is added here, so another method would fail the comparison.
    std::vector<std::string> expected_asked;
    for (const auto& p : c.asked) expected_asked.push_back("GET " + p);
    EXPECT_EQ(asked, expected_asked) << c.name;
  }
}

// The key is made of kind, host and port, as this service gives no serial. The name is the
// announced instance name. The format string uses the port twice, since it isn't known before the
// server runs.
TEST_F(Probes, APrinterFoundIsFilledFromItsService) {
  fakes::FakeServer server;
  server.on("GET", "/server/info", fakes::reply_json(200, "{}"));
  const auto found = probe(service_at(server.port(), "_moonraker._tcp.local.", "Voron 2.4"));
  EXPECT_EQ(describe(found),
            fmt::format("moonraker:127.0.0.1:{0} | moonraker | - | - | Voron 2.4 | "
                        "127.0.0.1 | {0} | - | nothing",
                        server.port()));
}

TEST_F(Probes, ServicesThatDoNotAnswerAreNotListed) {
  {
    // The version request runs out of time: no second request, even for an OctoPrint.
    fakes::RawServer silent(fakes::RawServer::silent());
    // The limit is cut from 3 s to 200 ms because this server never answers and the probe uses up
    // its whole time.
    EXPECT_FALSE(probe(service_at(silent.port(), "_octoprint._tcp.local."), 200ms));
    EXPECT_EQ(silent.connection_count(), 1u);
  }
  fakes::FakeServer gone;
  // Read while the server is still up. After stop() nothing listens there, so the probes meet a
  // closed port rather than a silent one.
  const int port = gone.port();
  gone.stop();
  for (const auto* type : {"_moonraker._tcp.local.", "_octoprint._tcp.local."}) {
    EXPECT_FALSE(probe(service_at(port, type))) << type;
  }
}

// 80 is the default port of http, so it is left out of the address; any other port, such as 7125,
// is written.
TEST(ProbeBase, PortEightyIsLeftOut) {
  EXPECT_EQ(probe_base(service_at(80, "_http._tcp.local.")), "http://127.0.0.1");
  EXPECT_EQ(probe_base(service_at(7125, "_moonraker._tcp.local.")), "http://127.0.0.1:7125");
}

}  // namespace
}  // namespace dira::core
