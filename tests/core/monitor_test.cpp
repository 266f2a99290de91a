/*
 * Runs the printer monitors against local fakes of Moonraker and OctoPrint, and checks what they
 * put in the agent's snapshot, how long they wait between polls and when they end. `make` builds
 * an agent whose sleep is recorded in `Waits`, `add` hands it a printer, and `shows` rereads the
 * snapshot until the wanted state appears, so `make` comes before `add`. The monitors run
 * alongside the test, which is why most checks go through `eventually`. Their end is read from the
 * agent's reference count, and `TearDown` waits for it before the fakes are destroyed.
 */
#include "dira-core/src/monitor.hpp"

#include <gtest/gtest.h>

#include <set>

#include "dira-core/src/printers.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/octoprint.hpp"

namespace dira::core {
namespace {

using namespace testing;
using fakes::MoonrakerCall;
using fakes::OctoEndpoint;
using std::chrono::seconds;

// Every wait the monitors ask for, with the state printer "p1" had when it was asked for. The
// waits pass in a millisecond, or are held until the test lets them go.
struct Waits {
  // Guards `seen` alone; the two atomics below are read without it.
  std::mutex mutex;
  std::vector<std::pair<Duration, std::optional<PrinterState>>> seen;
  // Looked at about once a millisecond by the sleep that `make` installs, so clearing it releases
  // a held wait almost at once.
  std::atomic<bool> hold{false};
  // A plain pointer on purpose: a shared one would add to the count that `monitors_ended` compares
  // with 1. While it is null, waits are recorded without a state.
  std::atomic<Agent*> agent{nullptr};

  // Reads the state first and takes `mutex` afterwards, so the lock on the printers and this one
  // are never held together. A wait is kept with no state when there is no agent or no printer
  // "p1".
  void record(Duration d) {
    std::optional<PrinterState> state;
    if (Agent* a = agent.load()) {
      state = a->printers.with([](auto& printers) -> std::optional<PrinterState> {
        auto it = printers.find("p1");
        if (it == printers.end()) return std::nullopt;
        return it->second.status.state;
      });
    }
    std::lock_guard lock(mutex);
    seen.emplace_back(d, state);
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
  std::vector<std::pair<Duration, std::optional<PrinterState>>> copy() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Needs an entry with exactly this duration and state. An entry without a state never matches,
  // because the one searched for always has a value.
  bool saw(Duration d, PrinterState state) {
    const auto all = copy();
    return std::ranges::find(all, std::pair{d, std::optional(state)}) != all.end();
  }
};

class Monitor : public AgentFixture {
 protected:
  // Members, so that they outlive the monitors, which end in TearDown.
  fakes::FakeMoonraker printer;
  fakes::FakeOctoPrint octo;
  // Shared with the sleep function inside the agent's options, so the record stays valid for as
  // long as either side uses it.
  std::shared_ptr<Waits> waits = std::make_shared<Waits>();

  // The program's own waits, which the recorded sleep never lets pass for real; only the status
  // limit is the test's.
  void make(Duration status_limit = kStatusLimit) {
    auto o = options();
    o.timings.status_limit = status_limit;
    o.timings.app_key_poll_every = std::chrono::milliseconds(2);
    // `waits` is captured, and a coroutine reads its captures from the closure rather than from
    // its own frame. The closure stored in the timings must therefore outlive each sleep that is
    // still pending.
    o.timings.sleep = [waits = waits](Duration d, CancellationToken t) -> Task<bool> {
      // Recorded before the waiting starts, so a test can see a wait that is still being held.
      waits->record(d);
      while (waits->hold) {
        // The nap takes the token, which gives a cancelled monitor a way out even while `hold`
        // stays set.
        const bool on = co_await platform::sleep_for(std::chrono::milliseconds(1), t);
        if (!on) co_return false;
      }
      co_return co_await platform::sleep_for(std::chrono::milliseconds(1), std::move(t));
    };
    make_agent(std::move(o));
    // Set only once the agent exists and before `add` can start a monitor, so the first recorded
    // wait already has its state.
    waits->agent = agent.get();
  }

  void add(PrinterConfig config) {
    on_runtime([&] { upsert_printer(agent, std::move(config), false); });
  }

  std::optional<PrinterView> view(const std::string& id = "p1") {
    for (auto& p : snapshot().printers) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  // State and message have to match in the same snapshot. A `message` of nullopt demands that
  // there is no message; it does not mean that any will do.
  bool shows(PrinterState state, std::optional<std::string> message) {
    return eventually([&] {
      auto v = view();
      return v && v->state == state && v->message == message;
    });
  }

  // Only the monitors hold the agent besides the test, so it is theirs alone once they end.
  bool monitors_ended() {
    // The count reaches 1 when the last monitor has dropped its reference, which leaves the
    // fixture's own.
    return eventually([&] { return agent.use_count() == 1; });
  }

  // The order matters: cancel, wait for the monitors to end, then clear the pointer that `record`
  // follows, and only then let the base class take the agent down. A test that never called `make`
  // has no agent and skips the first steps.
  void TearDown() override {
    if (agent) {
      cancel_printer_tokens();
      EXPECT_TRUE(monitors_ended());
      waits->agent = nullptr;
    }
    AgentFixture::TearDown();
  }
};

PrinterConfig moonraker_at(const fakes::FakeMoonraker& m, std::string id = "p1") {
  return {.id = std::move(id),
          .kind = PrinterKind::Moonraker,
          .name = "Voron",
          .host = "127.0.0.1",
          .port = static_cast<std::uint16_t>(m.port())};
}

PrinterConfig octoprint_at(fakes::FakeOctoPrint& o, std::string id = "p1") {
  return {.id = std::move(id),
          .kind = PrinterKind::Octoprint,
          .name = "OctoPi",
          .host = "127.0.0.1",
          .port = static_cast<std::uint16_t>(o.server().port())};
}

// One monitor lives through all the cases: each changes the fake, and a later poll brings the
// change into the snapshot. The cases build on each other, so their order counts.
TEST_F(Monitor, StatusesReachTheSnapshotAndSetThePace) {
  make();
  add(moonraker_at(printer));
  using K = fakes::KlippyState;
  struct Case {
    const char* name;
    std::function<void()> setup;
    PrinterState state;
    std::optional<std::string> message;
  } cases[] = {
      {"printing",
       [&] {
         printer.set_print({.state = "printing",
                            .filename = "cube.gcode",
                            .print_duration = 60,
                            .progress = 0.25});
       },
       PrinterState::Printing, std::nullopt},
      {"paused", [&] { printer.set_print({.state = "paused", .progress = 0.5}); },
       PrinterState::Paused, std::nullopt},
      {"complete", [&] { printer.set_print({.state = "complete", .progress = 1}); },
       PrinterState::Finished, std::nullopt},
      {"print error", [&] { printer.set_print({.state = "error", .message = "heater"}); },
       PrinterState::Error, "heater"},
      {"standby", [&] { printer.set_print({}); }, PrinterState::Idle, std::nullopt},
      {"klipper starting", [&] { printer.set_klippy(K::kStartup); }, PrinterState::Offline,
       "Klipper is starting"},
      {"refused key",
       [&] {
         // The case before left Klipper starting. It goes back to ready so that only the refused
         // key can explain the offline state.
         printer.set_klippy(K::kReady);
         printer.require_api_key("secret");
       },
       PrinterState::Offline, "the printer refused the password or API key"},
  };
  for (const auto& c : cases) {
    c.setup();
    // Each state has to be seen before the fake changes again. Otherwise the monitor could poll
    // past one, and the count of states at the end would come out short.
    ASSERT_TRUE(shows(c.state, c.message)) << c.name;
  }
  // With the server gone the connection itself fails. Just the start of the message is compared,
  // since the rest depends on the system's error text.
  printer.stop();
  ASSERT_TRUE(eventually([&] {
    auto v = view();
    return v && v->state == PrinterState::Offline && v->message &&
           v->message->starts_with("can't reach the printer: ");
  }));

  // Printing and paused printers are asked every 5 s, all others every 30 s.
  std::set<PrinterState> states;
  for (const auto& [wait, state] : waits->copy()) {
    // A wait without a state would mean that "p1" was not in the agent when its monitor asked for
    // the wait.
    ASSERT_TRUE(state);
    states.insert(*state);
    const bool busy = *state == PrinterState::Printing || *state == PrinterState::Paused;
    EXPECT_EQ(wait, busy ? Duration(seconds(5)) : Duration(seconds(30)))
        << "state " << static_cast<int>(*state);
  }
  // The six are printing, paused, finished, error, idle and offline. Klipper starting, the refused
  // key and the stopped server all count as the same offline.
  EXPECT_EQ(states.size(), 6u) << "every state was followed by its wait";
}

TEST_F(Monitor, AHangingStatusCallCountsAsNoAnswer) {
  // The answer is opened as a stream that nothing writes to or ends, so the call can finish only
  // through the status limit.
  printer.force(MoonrakerCall::kObjectsQuery, [](const fakes::CapturedRequest&, auto& res) {
    fakes::ResponseStream::attach(res, "application/json");
  });
  // This limit runs in real time, unlike the waits between polls, so it is kept to 30 ms.
  make(std::chrono::milliseconds(30));
  add(moonraker_at(printer));
  ASSERT_TRUE(shows(PrinterState::Offline, "The printer didn't answer"));
  // A second query can only come after the first wait was recorded, so the next check needs no
  // `eventually`.
  EXPECT_TRUE(printer.wait_for(MoonrakerCall::kObjectsQuery, 2)) << "polling goes on";
  EXPECT_TRUE(waits->saw(seconds(30), PrinterState::Offline));
}

TEST_F(Monitor, ABambuConnectPrinterIsNeverPolled) {
  make();
  add({.id = "p1", .kind = PrinterKind::BambuConnect, .name = "X1C", .serial = "01S"});
  // Nothing is cancelled here: the count is down to 1 because no monitor keeps running for this
  // kind of printer. The Idle below is therefore a state that no poll delivered.
  EXPECT_TRUE(monitors_ended());
  EXPECT_TRUE(waits->copy().empty());
  EXPECT_TRUE(shows(PrinterState::Idle, std::nullopt));
}

// The three rounds share one agent, one store and the id "p1". What decides is whether a key is
// stored: a user name and password alone still lead to asking.
TEST_F(Monitor, OctoPrintAsksForAKeyOnlyWithoutAStoredOne) {
  struct Case {
    const char* name;
    std::optional<Credentials> stored;
    bool asks;
  } cases[] = {
      {"nothing stored", std::nullopt, true},
      {"credentials without a key", Credentials{.username = "u", .password = "p"}, true},
      {"a stored key", Credentials{.api_key = "kept"}, false},
  };
  octo.accept_key("kept");
  make();
  for (const auto& c : cases) {
    // The counts below are meant for this round only.
    octo.server().clear_requests();
    if (c.stored) {
      // Stored before the printer is added, so that its monitor finds the credentials from the
      // start.
      ASSERT_TRUE(save_credentials(*store, agent->dirs.profile, "p1", *c.stored));
    }
    add(octoprint_at(octo));
    if (c.asks) {
      EXPECT_TRUE(shows(PrinterState::NeedsApproval,
                        fmt::format("Press Allow in OctoPrint ({})", octo.base_url())))
          << c.name;
      // A poll proves more than the message does: the key request was accepted and the monitor is
      // now waiting for the user.
      EXPECT_TRUE(octo.wait_for(OctoEndpoint::kKeyPoll, 1)) << c.name;
    } else {
      EXPECT_TRUE(shows(PrinterState::Idle, std::nullopt)) << c.name;
      EXPECT_EQ(octo.count(OctoEndpoint::kKeyRequest), 0u) << c.name;
    }
    remove_printer(*agent, "p1");
    // The next round reuses the id, and a monitor still running from this one could add requests
    // to its counts.
    ASSERT_TRUE(monitors_ended()) << c.name;
  }
}

TEST_F(Monitor, OctoPrintPollsWithTheKeyTheUserAllowed) {
  octo.set_job({.state = "Printing", .file_name = "cube.gcode", .completion = 40});
  make();
  add(octoprint_at(octo));
  ASSERT_TRUE(shows(PrinterState::NeedsApproval,
                    fmt::format("Press Allow in OctoPrint ({})", octo.base_url())));
  // Makes sure the request was really pending before the user allows it; the fake then still
  // answers two polls as pending.
  ASSERT_TRUE(octo.wait_for(OctoEndpoint::kKeyPoll, 1));
  octo.allow("granted", 2);
  ASSERT_TRUE(shows(PrinterState::Printing, std::nullopt));
  EXPECT_EQ(view()->job_name, "cube.gcode");
  // The key is kept as JSON under the printer's own entry, with no members for the user name or
  // password that were never given.
  EXPECT_EQ(store->entries().at(agent->printer_entry("p1")), R"({"apiKey":"granted"})");
  EXPECT_EQ(octo.count(OctoEndpoint::kKeyRequest), 1u);
  // No job request may have gone out before the key was there or without it.
  for (const auto& request : octo.requests_to(OctoEndpoint::kJob)) {
    EXPECT_EQ(request.header("X-Api-Key"), "granted");
  }
  EXPECT_TRUE(waits->saw(seconds(5), PrinterState::Printing));
}

TEST_F(Monitor, AnOctoPrintRefusalIsShownAndAskedAgainAfterTheRetryWait) {
  octo.deny();
  make();
  // Held, the monitor stops at its first wait, so the refusal stays on show and the count of one
  // is stable. Otherwise the wait would pass in a millisecond and the key would be asked for
  // again.
  waits->hold = true;
  add(octoprint_at(octo));
  ASSERT_TRUE(
      shows(PrinterState::NeedsApproval, "OctoPrint said no, or nobody pressed Allow in time"));
  // The state is in the snapshot before the wait is recorded, hence `eventually`. A refusal is
  // followed by 300 s and not by the 30 s of an ordinary poll.
  ASSERT_TRUE(eventually([&] { return waits->saw(seconds(300), PrinterState::NeedsApproval); }));
  EXPECT_EQ(octo.count(OctoEndpoint::kKeyRequest), 1u);

  // The answer is changed while the monitor is still held, so the second request meets the
  // allowing fake.
  octo.allow("second-try");
  waits->hold = false;
  ASSERT_TRUE(shows(PrinterState::Idle, std::nullopt));
  EXPECT_EQ(octo.count(OctoEndpoint::kKeyRequest), 2u);
  EXPECT_EQ(store->entries().at(agent->printer_entry("p1")), R"({"apiKey":"second-try"})");
}

TEST_F(Monitor, AKeyTheStoreRefusesIsLoggedAndDropped) {
  octo.allow("unkept");
  // OctoPrint grants the key, but saving it fails. The monitor then goes on as if it had none.
  store->refuse_writes();
  // Starts before the monitor does, so the warning cannot slip past it.
  log::ScopedCapture capture;
  make();
  add(octoprint_at(octo));
  // Without a stored key the adapter answers for itself and OctoPrint is not asked.
  ASSERT_TRUE(shows(PrinterState::NeedsApproval, "Press Allow in OctoPrint"));
  EXPECT_TRUE(capture.contains(log::Level::warn, "dira_core::agent",
                               "couldn't keep the OctoPrint key: the keyring is locked"));
  // This is the ordinary 30 s pace, not the 300 s that follow a refusal. Once it is recorded a
  // whole round is over, and the count of job requests can be trusted to be zero.
  ASSERT_TRUE(eventually([&] { return waits->saw(seconds(30), PrinterState::NeedsApproval); }));
  EXPECT_EQ(octo.count(OctoEndpoint::kJob), 0u);
  EXPECT_TRUE(store->entries().empty());
}

// A monitor ends whatever it is doing: waiting between polls, in a status call that hangs, or
// asking OctoPrint for a key.
TEST_F(Monitor, RemovingThePrinterOrForgettingTheLinkEndsItsMonitor) {
  // Local to the test and so destroyed before `TearDown` runs, which is why the monitors have to
  // be gone by the end of the body.
  fakes::FakeMoonraker hanging;
  hanging.force(MoonrakerCall::kObjectsQuery, [](const fakes::CapturedRequest&, auto& res) {
    fakes::ResponseStream::attach(res, "application/json");
  });
  // An hour keeps the status limit from ending the hanging call, so only cancelling can.
  make(std::chrono::hours(1));
  // Keeps the first printer's monitor in its wait. The key polls are not stopped by this, as they
  // have their own interval.
  waits->hold = true;
  // None of these ids is "p1", so their waits are recorded without a state; `busy` only asks
  // whether there was one.
  struct Case {
    const char* name;
    PrinterConfig config;
    std::function<bool()> busy;
  } cases[] = {
      {"waiting", moonraker_at(printer, "waiting"), [&] { return !waits->copy().empty(); }},
      {"hanging status", moonraker_at(hanging, "hanging"),
       [&] { return hanging.count(MoonrakerCall::kObjectsQuery) > 0; }},
      {"asking for a key", octoprint_at(octo, "asking"),
       [&] { return octo.count(OctoEndpoint::kKeyPoll) > 0; }},
  };
  // The `busy` checks look at records that grow. Without clearing them, traces of an earlier round
  // would make them true before the new monitor had done anything.
  auto forget_what_happened = [&] {
    waits->clear();
    hanging.server().clear_requests();
    octo.server().clear_requests();
  };
  for (const auto& c : cases) {
    forget_what_happened();
    add(c.config);
    ASSERT_TRUE(eventually(c.busy)) << c.name;
    remove_printer(*agent, c.config.id);
    EXPECT_TRUE(monitors_ended()) << c.name;
  }

  forget_what_happened();
  // Now the three run at once, and one call has to end them all. Only the first can record a wait,
  // since the other two stay stuck before theirs.
  for (const auto& c : cases) add(c.config);
  for (const auto& c : cases) ASSERT_TRUE(eventually(c.busy)) << c.name;
  forget_dira(*agent, false);
  // Before `hanging` goes.
  EXPECT_TRUE(monitors_ended());
}

}  // namespace
}  // namespace dira::core
