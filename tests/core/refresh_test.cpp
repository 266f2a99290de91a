// A discovery refresh of the agent, with a pass of the test's own and fake printers on loopback.
#include "dira-core/src/discovery/refresh.hpp"

#include <gtest/gtest.h>

#include "dira-core/src/printers.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/discovery_kit.hpp"
#include "tests/fakes/server.hpp"

namespace dira::core {
namespace {

using namespace testing;

// The serial goes into both the key and the serial field, so printers with different serials never
// share a key. It is also what ties a found printer to a configured one: the config with serial
// "S3" names no host, yet it drops the found S3.
DiscoveredPrinter bambu(std::string serial, std::string name) {
  return DiscoveredPrinter{.key = "bambu:" + serial,
                           .kind = PrinterKind::BambuConnect,
                           .vendor = "BBL",
                           .name = std::move(name),
                           .host = "192.0.2.20",
                           .serial = serial};
}

class Refresh : public AgentFixture {
 protected:
  // The passes asked for, and what each gives; a pass waits for `gate` when one is set.
  struct Passes {
    // A spawned refresh runs its pass while the test thread polls pass_count(), so both sides take
    // this lock around the counter.
    std::mutex mutex;
    int count = 0;
    Duration window{};
    Discovery result{};
    std::optional<CancellationToken> gate{};
  };
  std::shared_ptr<Passes> passes = std::make_shared<Passes>();

  // The timeout and the pass hook must be set before make_agent, which takes the options by move.
  // The linked state is written straight into the agent, with no pairing.
  void make(bool linked) {
    auto o = options();
    o.discovery_timeout = std::chrono::milliseconds(6000);
    o.timings.discovery_pass = [passes = passes](Duration window) -> Task<Discovery> {
      std::optional<CancellationToken> gate;
      Discovery result;
      {
        // The lock ends with this block, before the wait on the gate. Held across the suspension,
        // it would block pass_count() for as long as the gate is closed. The result is copied here
        // too, so it is fixed when the pass begins.
        std::lock_guard lock(passes->mutex);
        ++passes->count;
        passes->window = window;
        gate = passes->gate;
        result = passes->result;
      }
      if (gate) co_await gate->cancelled();
      co_return result;
    };
    make_agent(std::move(o));
    if (linked) agent->state.with([](AgentState& s) { s.dira = DiraState::Linked; });
  }

  int pass_count() {
    std::lock_guard lock(passes->mutex);
    return passes->count;
  }

  AgentState state() { return agent->state.copy(); }

  void configure(PrinterConfig config) {
    agent->printers.with(
        [&](auto& printers) { printers.put(PrinterEntry::created(config, CancellationToken())); });
  }
};

TEST_F(Refresh, AnUnlinkedComputerDoesNothing) {
  make(false);
  // Subscribed before the refresh, so a state message sent during it would show up in
  // has_changed().
  auto seen = agent->state_tx.subscribe();
  rt.block_on(refresh_printers(agent));
  EXPECT_EQ(pass_count(), 0);
  EXPECT_FALSE(seen.has_changed());
  EXPECT_FALSE(state().scanned_once);
  EXPECT_FALSE(agent->discovered_report.copy().has_value());
}

TEST_F(Refresh, MergesProbesWithBambuPrintersSortsByNameAndDropsConfiguredOnes) {
  make(true);
  fakes::FakeServer voron, octo, router, configured_moon;
  // The status codes decide what each printer needs: a 401 here becomes "api_key", while
  // OctoPrint's 403 with a 204 from its appkeys probe becomes "approval". The router answers 200
  // with JSON that doesn't describe a printer, so it is left out.
  voron.on("GET", "/server/info", fakes::reply_json(401, "{}"));
  octo.on("GET", "/api/version", fakes::reply_json(403, "{}"));
  octo.on("GET", "/plugin/appkeys/probe", fakes::reply_text(204, ""));
  router.on("GET", "/api/version", fakes::reply_json(200, R"({"server":"1"})"));
  configured_moon.on("GET", "/server/info", fakes::reply_json(200, "{}"));
  {
    std::lock_guard lock(passes->mutex);
    passes->result.bambu = {bambu("S1", "charlie"), bambu("S2", "Ärger"),
                            bambu("S3", "in the config")};
    passes->result.mdns = {service_at(voron.port(), "_moonraker._tcp.local.", "Bravo"),
                           service_at(octo.port(), "_octoprint._tcp.local.", "alpha"),
                           service_at(router.port(), "_http._tcp.local.", "Router"),
                           service_at(configured_moon.port(), "_moonraker._tcp.local.", "Mine")};
  }
  // One config matches by serial, the other by host and port. The port has to count, because the
  // other fake servers share the loopback address and must stay in the list.
  configure({.id = "p1", .kind = PrinterKind::BambuConnect, .name = "P1S", .serial = "S3"});
  configure({.id = "p2",
             .kind = PrinterKind::Moonraker,
             .name = "Mine",
             .host = "127.0.0.1",
             .port = static_cast<std::uint16_t>(configured_moon.port())});

  rt.block_on(refresh_printers(agent));

  EXPECT_EQ(passes->window, std::chrono::milliseconds(6000));
  const auto s = state();
  // Sorted by the lower-cased name in code-point order: "ä" comes after every ASCII letter.
  EXPECT_EQ(
      name_kind_needs(s.discovered),
      (std::vector<std::string>{"alpha octoprint approval", "Bravo moonraker api_key",
                                "charlie bambu_connect nothing", "Ärger bambu_connect nothing"}));
  EXPECT_FALSE(s.scanning);
  EXPECT_TRUE(s.scanned_once);
  EXPECT_EQ(agent->discovered_report.copy(), s.discovered);
  const auto shown = snapshot();
  EXPECT_EQ(shown.discovered, s.discovered);
  EXPECT_TRUE(shown.scanned_once && !shown.scanning);
  // The report loop is woken to send the list.
  EXPECT_TRUE(
      rt.block_on(platform::with_timeout(agent->report_wakeup.wait(), fakes::kSafetyTimeout)));
}

TEST_F(Refresh, ASecondCallWhileOneRunsReturnsAtOnce) {
  make(true);
  CancellationToken gate;
  passes->gate = gate;
  rt.spawn(refresh_printers(agent), "first refresh");
  // The second call is made only once the first is inside its pass; otherwise the second could be
  // the one that runs it.
  ASSERT_TRUE(eventually([&] { return pass_count() == 1; }));
  EXPECT_TRUE(state().scanning);
  EXPECT_TRUE(snapshot().scanning);

  // The gate is still closed here, so a call that waited for the running refresh would never
  // return.
  rt.block_on(refresh_printers(agent));
  EXPECT_EQ(pass_count(), 1);
  EXPECT_TRUE(state().scanning);
  EXPECT_FALSE(state().scanned_once);

  gate.cancel();
  ASSERT_TRUE(eventually([&] { return !state().scanning; }));
  EXPECT_TRUE(state().scanned_once);
}

TEST_F(Refresh, AnEmptyPassStillCountsAsAScan) {
  make(true);
  // An old entry is planted so that the empty result has something to replace. The report slot
  // must then hold an empty list, which differs from no value: the service is to hear that nothing
  // was found.
  agent->state.with([](AgentState& s) { s.discovered = {bambu("OLD", "from before")}; });
  rt.block_on(refresh_task(agent));
  const auto s = state();
  EXPECT_TRUE(s.scanned_once);
  EXPECT_TRUE(s.discovered.empty());
  EXPECT_EQ(agent->discovered_report.copy(),
            std::optional<std::vector<DiscoveredPrinter>>(std::vector<DiscoveredPrinter>{}));
  // The task let its handle go.
  EXPECT_TRUE(eventually([&] { return agent.use_count() == 1; }));
}

}  // namespace
}  // namespace dira::core
