/*
 * Runs the agent's pairing against a fake service that each test scripts, and checks what reaches
 * the published snapshot, the secret store, the settings file and the service. A pairing starts
 * with one pair request; after that a separate task polls the service until it is approved,
 * refused, expired or cancelled. An approval stores the token and account and starts the link's
 * tasks. Because polling and linking happen on the runtime while the test thread goes on, tests
 * wait for a state before checking what follows from it. The later fixtures record the poll's
 * waits, or start from a computer that is linked already.
 */
#include "dira-core/src/pairing.hpp"

#include <gtest/gtest.h>

#include "dira-core/src/jobs.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/printers.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;

class Pairing : public AgentFixture {
 protected:
  void SetUp() override { make_agent(); }

  // Returns as soon as the pair request is answered or has failed. The poll goes on in its own
  // task, so a successful result means the pairing is open, not that it is linked.
  std::expected<PairingInfo, std::string> begin() { return rt.block_on(begin_pairing(agent)); }

  // The poll task holds the agent; once only the test holds it, the task has ended.
  bool poll_task_ended() {
    return eventually([&] { return agent.use_count() == 1; });
  }
};

TEST_F(Pairing, ApprovalStoresTheTokenRecordsTheAccountAndLinks) {
  // The clock is read before the request, so the expiry can't fall below this reading plus the 600
  // seconds granted. The two seconds of slack allow for a slow call: started at 1000, anything
  // from 1600 to 1602 passes.
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto pairing = begin();
  ASSERT_TRUE(pairing) << pairing.error();
  EXPECT_EQ(pairing->code, "WXYZ-2345");
  EXPECT_EQ(pairing->verification_url, service.base_url() + "/dira/link?code=WXYZ-2345");
  EXPECT_TRUE(pairing->qr_svg.starts_with("<?xml"));
  EXPECT_GE(pairing->expires_at_unix, before + 600);
  EXPECT_LE(pairing->expires_at_unix, before + 602);
  EXPECT_EQ(service.requests_to(fakes::Endpoint::kPair).at(0).body,
            R"({"name":"Workshop PC","platform":"linux","appVersion":"0.1.2"})");
  // No link exists yet, so the request must go out without a token.
  EXPECT_FALSE(service.requests_to(fakes::Endpoint::kPair).at(0).header("Authorization"));
  auto s = snapshot();
  EXPECT_EQ(s.dira, DiraState::Pairing);
  EXPECT_EQ(s.pairing, pairing.value());

  // The approval only changes what the service answers; the agent learns of it from its next poll,
  // hence the wait for the linked state.
  service.approve({.agent_id = "agent-7", .token = "tok-7", .account_name = "Ada Lovelace"});
  ASSERT_TRUE(eventually([&] { return snapshot().dira == DiraState::Linked; }));
  s = snapshot();
  EXPECT_FALSE(s.pairing || s.pairing_error);
  EXPECT_EQ(s.account, Account{"Ada Lovelace"});
  // The token goes to the store under a key made from the profile directory, while the agent id
  // and account go to the settings file.
  EXPECT_EQ(store->entries().at(agent->dirs.profile + "/token"), "tok-7");
  const auto saved = load_settings(agent->config_json());
  EXPECT_EQ(saved.agent_id, "agent-7");
  EXPECT_EQ(saved.account, Account{"Ada Lovelace"});
  EXPECT_TRUE(agent->api->has_token());
  // The link's tasks start right after the linked state is published.
  EXPECT_TRUE(eventually([&] { return agent->dira_token.copy().has_value(); }))
      << "the link tasks started";
  const auto poll = service.requests_to(fakes::Endpoint::kPoll).at(0);
  EXPECT_EQ(poll.body, R"({"pairId":"pair-1","pollSecret":"poll-secret-1"})");
  // Polls prove themselves with the poll secret in their body, not with a token.
  EXPECT_FALSE(poll.header("Authorization"));
}

TEST_F(Pairing, TheServicesRefusalOrExpiryEndsThePairing) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeService&)> answer;
    std::string error;
  } cases[] = {
      {"denied", [](fakes::FakeService& s) { s.deny(); }, "denied"},
      {"expired", [](fakes::FakeService& s) { s.expire(); }, "expired"},
  };
  for (const auto& c : cases) {
    // Puts the answers back to pending, so the refusal of the case before can't end this pairing
    // at its first poll.
    service.answer_polls_pending();
    ASSERT_TRUE(begin()) << c.name;
    c.answer(service);
    // This relies on a new pairing clearing the last error. If "denied" were still there in the
    // second round, the wait would end at once and the comparison with "expired" would fail.
    ASSERT_TRUE(eventually([&] { return snapshot().pairing_error.has_value(); })) << c.name;
    const auto s = snapshot();
    EXPECT_EQ(s.pairing_error, c.error) << c.name;
    EXPECT_EQ(s.dira, DiraState::Unlinked);
    EXPECT_FALSE(s.pairing);
    // Makes sure no poll of this round is left running when the next round begins.
    EXPECT_TRUE(poll_task_ended());
  }
}

TEST_F(Pairing, TheDeadlineEndsThePairingWithoutAPoll) {
  // An expiry of 0 has passed at once, and 1 runs out during the wait before the first poll, so
  // neither round may send one.
  for (std::uint64_t expires_in : {0u, 1u}) {
    service.set_pair_answer({.expires_in = expires_in});
    ASSERT_TRUE(begin());
    ASSERT_TRUE(eventually([&] { return snapshot().pairing_error == "expired"; })) << expires_in;
    EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
    // The count runs over both rounds, so zero here after the second covers the first as well.
    EXPECT_EQ(service.count(fakes::Endpoint::kPoll), 0u) << expires_in;
    EXPECT_TRUE(poll_task_ended());
  }
}

TEST_F(Pairing, CancellingWhileAPollIsInFlightDropsItsApproval) {
  service.hold_polls();
  ASSERT_TRUE(begin());
  // The cancel must come after the poll has reached the service; otherwise the task could stop
  // before sending it and the late approval would never be tried.
  ASSERT_TRUE(service.wait_held_polls(1));
  service.approve();
  cancel_pairing(*agent);
  // The state changes within the cancel itself, while the poll is still held, so no wait is
  // needed.
  EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
  service.release_polls();
  // The checks below look for things that must not happen, so they mean something only once the
  // task that could still store the approval has ended.
  ASSERT_TRUE(poll_task_ended());
  EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(agent->config_json()));
  EXPECT_FALSE(agent->api->has_token());
}

TEST_F(Pairing, ASecondPairingEndsTheFirst) {
  ASSERT_TRUE(begin());
  // The second pairing puts its own token in this place, so the first one's has to be copied
  // beforehand to see it cancelled.
  const auto first = *agent->pairing_token.copy();
  service.set_pair_answer({.code = "SECO-ND22", .pair_id = "pair-2"});
  auto second = begin();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_EQ(snapshot().pairing->code, "SECO-ND22");
  service.approve();
  ASSERT_TRUE(eventually([&] { return is_linked(*agent); }));
  // The last poll must carry the second pair id. The secret is unchanged because the scripted
  // answer replaces only the code and the id.
  EXPECT_EQ(service.requests_to(fakes::Endpoint::kPoll).back().body,
            R"({"pairId":"pair-2","pollSecret":"poll-secret-1"})");
}

TEST_F(Pairing, AStoreThatRefusesTheTokenLeavesTheComputerUnlinked) {
  // Saving the token is the step that can fail here. After a failure neither the settings file nor
  // the API client may hold any part of the link.
  store->refuse_writes();
  ASSERT_TRUE(begin());
  service.approve();
  ASSERT_TRUE(eventually([&] { return snapshot().pairing_error.has_value(); }));
  const auto s = snapshot();
  EXPECT_EQ(s.pairing_error, "Couldn't save the link: the keyring is locked");
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  EXPECT_FALSE(std::filesystem::exists(agent->config_json()));
  EXPECT_FALSE(agent->api->has_token());
}

TEST_F(Pairing, OnlyWebPagesAreAcceptedAsVerificationLinks) {
  for (const char* url :
       {"ftp://tillerform.example/link", "tillerform link", "javascript:alert(1)"}) {
    service.set_pair_answer({.verification_url = url});
    auto got = begin();
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error(), "The server sent a link that isn't a web page");
    EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
  }
  // The scheme is matched without regard to case, and the link is passed on exactly as the service
  // wrote it.
  service.set_pair_answer({.verification_url = "HTTPS://tillerform.example/link"});
  auto upper = begin();
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->verification_url, "HTTPS://tillerform.example/link");
}

TEST_F(Pairing, AFailedPairRequestChangesNothing) {
  service.force(fakes::Endpoint::kPair, fakes::reply_text(500, "down for maintenance"));
  auto got = begin();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "server answered 500: down for maintenance");
  // A 401 gets its own message in place of the "server answered" text, even on a computer that has
  // no link yet.
  service.force(fakes::Endpoint::kPair, fakes::reply_text(401, ""));
  EXPECT_EQ(begin().error(), "this computer was unlinked");
  // The expiry is read as an unsigned number, so -1 is refused while the answer is parsed and no
  // pairing starts from the other, valid fields.
  service.force(
      fakes::Endpoint::kPair,
      fakes::reply_json(
          200,
          R"({"code":"A","pairId":"p","pollSecret":"s","verificationUrl":"https://x.test","expiresIn":-1})"));
  EXPECT_TRUE(
      begin().error().starts_with("unexpected answer: invalid value: integer `-1`, expected u64"));
  EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
  EXPECT_EQ(service.count(fakes::Endpoint::kPoll), 0u);
}

TEST_F(Pairing, UnreadablePollAnswersAreLoggedWithoutTheirBodyAndPollingGoesOn) {
  log::ScopedCapture capture;
  // A success status with a body that isn't JSON must count as a failed poll, not as an end of the
  // pairing.
  service.answer_polls(fakes::reply_text(200, "<html>secret stuff</html>"));
  ASSERT_TRUE(begin());
  // The second poll shows that the task lived through the first unreadable answer.
  ASSERT_TRUE(service.wait_for(fakes::Endpoint::kPoll, 2));
  // This is valid JSON and says approved, but it has no token, so it must not link the computer.
  service.answer_polls(
      fakes::reply_json(200, R"({"status":"approved","agentId":"a","account":{"name":"A"}})"));
  // Counted after the answer was switched, so the two further polls both get the approval without
  // a token, and the second shows that the first did not end the pairing.
  const auto polls = service.count(fakes::Endpoint::kPoll);
  ASSERT_TRUE(service.wait_for(fakes::Endpoint::kPoll, polls + 2));
  EXPECT_EQ(snapshot().dira, DiraState::Pairing);
  service.approve();
  ASSERT_TRUE(eventually([&] { return is_linked(*agent); }));
  std::size_t logged = 0;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("pairing poll: ")) {
      EXPECT_EQ(r.level, log::Level::debug);
      EXPECT_EQ(r.target, "dira_core::agent");
      // Comparing the whole message, not just its start, is what proves that nothing from the
      // body, such as "secret stuff", reached the log.
      EXPECT_EQ(r.message, "pairing poll: unexpected answer: the pairing answer");
      ++logged;
    }
  }
  EXPECT_GE(logged, 2u);
}

TEST_F(Pairing, PairingWhileLinkedKeepsTheLinkTasksRunning) {
  ASSERT_TRUE(begin());
  service.approve();
  // The linked state is published before the link's tasks start, so the test also waits for their
  // token, which is read just below.
  ASSERT_TRUE(
      eventually([&] { return is_linked(*agent) && agent->dira_token.copy().has_value(); }));
  const auto link = *agent->dira_token.copy();
  // Without this the standing approval would answer the second pairing's first poll and link it
  // before the state is checked.
  service.answer_polls_pending();
  ASSERT_TRUE(begin());
  EXPECT_EQ(snapshot().dira, DiraState::Pairing);
  EXPECT_FALSE(link.is_cancelled());
}

TEST_F(Pairing, UnlinkForgetsTheLinkEvenWhenTheServiceIsUnreachable) {
  ASSERT_TRUE(begin());
  service.approve();
  ASSERT_TRUE(eventually([&] { return is_linked(*agent); }));
  // Subscribed before the unlink, so a notification sent during it would be seen. The user asked
  // for this unlink, so none is expected.
  auto notes = agent->notify_tx.subscribe();
  // With the service gone the unlink request fails. The failure is only logged as a warning, and
  // the local link and its token are removed all the same.
  service.stop();
  log::ScopedCapture capture;
  rt.block_on(unlink_agent(agent));
  const auto s = snapshot();
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  EXPECT_FALSE(s.unlinked_by_server);
  EXPECT_FALSE(store->entries().contains(agent->dirs.profile + "/token"));
  EXPECT_FALSE(notes.try_recv().has_value());
  bool warned = false;
  for (const auto& r : capture.records()) {
    warned |= r.level == log::Level::warn &&
              r.message.starts_with("couldn't unlink on the server: can't reach the server: ");
  }
  EXPECT_TRUE(warned);
}

TEST_F(Pairing, UnlinkTellsTheServiceWithTheToken) {
  ASSERT_TRUE(begin());
  service.approve({.token = "tok-9"});
  ASSERT_TRUE(eventually([&] { return is_linked(*agent); }));
  rt.block_on(unlink_agent(agent));
  const auto unlink = service.requests_to(fakes::Endpoint::kUnlink).at(0);
  EXPECT_EQ(unlink.header("Authorization"), "Bearer tok-9");
  // Shows that the service acted on the request and dropped the token it was sent.
  EXPECT_FALSE(service.knows_token("tok-9"));
  EXPECT_FALSE(is_linked(*agent));
}

TEST_F(Pairing, AFailedSecondPairingTakesTheStoppedCodeOffTheScreen) {
  ASSERT_TRUE(begin());
  // The second pairing stops the first before its own request is answered. When that request
  // fails, the first code is already dead and must leave the snapshot, with the error shown in its
  // place.
  service.force(fakes::Endpoint::kPair, fakes::reply_text(500, "down for maintenance"));
  auto second = begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "server answered 500: down for maintenance");
  const auto s = snapshot();
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  EXPECT_FALSE(s.pairing);
  EXPECT_EQ(s.pairing_error, "server answered 500: down for maintenance");
  EXPECT_TRUE(poll_task_ended());
}

TEST_F(Pairing, ACancelWhileThePairRequestIsUnderWayIsKept) {
  Gate gate;
  service.force(
      fakes::Endpoint::kPair,
      gate.answer(200, R"({"code":"LATE-0001","pairId":"pair-9","pollSecret":"s",)"
                       R"("verificationUrl":"https://tillerform.example/link","expiresIn":600})"));
  // Spawned rather than run through begin(), which would block this thread until the answer that
  // the test itself is holding back.
  auto pairing = asio::co_spawn(rt.executor(), begin_pairing(agent), asio::use_future);
  ASSERT_TRUE(gate.wait_arrived());
  // No code and no poll exist at this point, so the cancel has to be remembered until the answer
  // arrives. The valid answer then gives "cancelled" and starts no poll.
  cancel_pairing(*agent);
  gate.go.set_value();
  const auto got = pairing.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
  EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
  EXPECT_FALSE(snapshot().pairing);
  EXPECT_TRUE(poll_task_ended());
  EXPECT_EQ(service.count(fakes::Endpoint::kPoll), 0u);
}

TEST_F(Pairing, AHugeExpiryIsHeldAtTheLargestTime) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding this to the current time would overflow: at time 1000 the sum would wrap round to 999,
  // a moment already past. The expiry must stop at the largest value instead.
  service.set_pair_answer({.expires_in = kMax});
  auto pairing = begin();
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->expires_at_unix, kMax);
  EXPECT_EQ(snapshot().pairing->expires_at_unix, kMax);
}

TEST_F(Pairing, StoppingTheAgentLeavesThePollRunning) {
  ASSERT_TRUE(begin());
  // Stopping the agent does not cancel the pairing's poll, so an approval that comes afterwards
  // still links the computer and saves the token.
  stop_agent(agent);
  service.approve({.token = "tok-3"});
  ASSERT_TRUE(eventually([&] { return is_linked(*agent); }));
  EXPECT_EQ(store->entries().at(agent->dirs.profile + "/token"), "tok-3");
}

// The poll's waits are recorded; each lasts a millisecond.
class PairingPace : public Pairing {
 protected:
  std::shared_ptr<RecordedWaits> waits = std::make_shared<RecordedWaits>();
  void SetUp() override {
    auto o = options();
    o.timings.sleep = RecordedWaits::sleep(waits);
    // Short enough for a test to outlast on purpose with an answer held back by a gate.
    o.timings.service_call_limit = 200ms;
    make_agent(std::move(o));
  }
};

TEST_F(PairingPace, TheIntervalIsTwoSecondsUnlessTheServiceSaysOneToTen) {
  // A second of the service's interval shows up as 10ms in these timings. No interval means 2 and
  // gives 20ms, 0 is raised to 1 and gives 10ms, 7 stays and gives 70ms, and 60 is cut to 10 and
  // gives 100ms.
  struct Case {
    std::optional<std::uint64_t> interval;
    Duration every;
  } cases[] = {{std::nullopt, 20ms}, {0, 10ms}, {7, 70ms}, {60, 100ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.value_or(2));
    service.set_pair_answer({.interval = c.interval});
    // Forgets the waits of the case before, so that entries 0 and 1 below belong to this pairing.
    waits->with([](auto& w) { w.clear(); });
    ASSERT_TRUE(begin());
    // The poll count is never reset between cases, so the target is two more than it is now. By
    // then at least two waits have been recorded.
    ASSERT_TRUE(
        service.wait_for(fakes::Endpoint::kPoll, service.count(fakes::Endpoint::kPoll) + 2));
    EXPECT_EQ(waits->seen().at(0), c.every);
    EXPECT_EQ(waits->seen().at(1), c.every);
    cancel_pairing(*agent);
    // A poll task still running could add its old wait after the next case has cleared the list.
    ASSERT_TRUE(poll_task_ended());
  }
}

TEST_F(PairingPace, PollingGoesOnAfterEveryFailedPoll) {
  ASSERT_TRUE(begin());
  // None of these statuses ends a pairing, not even 401, which the pair request reports as an
  // unlinked computer.
  for (int status : {401, 404, 410, 500}) {
    service.answer_polls(fakes::reply_text(status, ""));
    ASSERT_TRUE(service.wait_for(fakes::Endpoint::kPoll, service.count(fakes::Endpoint::kPoll) + 2))
        << status;
    EXPECT_EQ(snapshot().dira, DiraState::Pairing) << status;
  }
  service.approve();
  EXPECT_TRUE(eventually([&] { return is_linked(*agent); }));
}

TEST_F(PairingPace, AServiceCallThatOutlastsItsLimitFails) {
  Gate gate;
  // The gate opens only after begin() has returned, so the answer can't arrive in time and the
  // call limit has to end the request.
  service.force(fakes::Endpoint::kPair, gate.answer(200, "{}"));
  auto got = begin();
  EXPECT_TRUE(gate.wait_arrived());
  // Lets the held request finish on the service's side, now that the agent has given up on it.
  gate.go.set_value();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("can't reach the server: ")) << got.error();
  EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
}

// A computer linked already, with one configured printer whose monitor reads it every few
// milliseconds.
class PairingWhileLinked : public AgentFixture {
 protected:
  std::shared_ptr<ScriptedFactory> printers = std::make_shared<ScriptedFactory>();

  void SetUp() override {
    // The link is seeded before the agent is made, so the agent finds it when it starts. The macro
    // is needed because a fatal failure inside a helper returns only from the helper, not from
    // this function.
    ASSERT_NO_FATAL_FAILURE(seed_home({.agent_id = "agent-1", .account = Account{"Ada"}}, "tok"));
    service.set_printers({{{"id", "p1"}, {"kind", "moonraker"}, {"name", "Voron"}}});
    // Uses the same id as the service's printer list, so the monitor of that printer gets this
    // scripted idle status.
    printers->script("p1", {idle()});
    auto o = options();
    o.adapter_factory = use_factory(printers);
    o.timings.monitor_idle_every = 5ms;
    o.timings.resume_look_every = 5ms;
    o.timings.watch_every = 5ms;
    make_agent(std::move(o));
    ASSERT_TRUE(is_linked(*agent));
  }

  // Starts the link's tasks and waits until its events stream is connected.
  std::shared_ptr<fakes::ResponseStream> start_link() {
    on_runtime([&] { start_dira_tasks(agent); });
    auto stream = service.events().next();
    EXPECT_TRUE(stream);
    EXPECT_TRUE(eventually([&] { return snapshot().printers.size() == 1; }));
    return stream;
  }

  std::expected<PairingInfo, std::string> begin() { return rt.block_on(begin_pairing(agent)); }

  // Gives the token of the monitor that is current at the time of the call. A new link brings a
  // new one, so a test keeps the old copy and calls this again to see the change.
  CancellationToken monitor_token() {
    return agent->printers.with([](auto& m) { return m.at("p1").token; });
  }
};

TEST_F(PairingWhileLinked, EndingThePairingGoesBackToTheLinkThatStillRuns) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::optional<std::string> error;
  } cases[] = {
      {"denied", [this] { service.deny(); }, "denied"},
      {"expired", [this] { service.expire(); }, "expired"},
      {"cancelled", [this] { cancel_pairing(*agent); }, std::nullopt},
  };
  start_link();
  const auto link = *agent->dira_token.copy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer_polls_pending();
    ASSERT_TRUE(begin());
    ASSERT_EQ(snapshot().dira, DiraState::Pairing);
    c.end();
    // Waits for the pairing to end in any state, so that a wrong fall to unlinked fails the check
    // below at once instead of timing out here.
    ASSERT_TRUE(eventually([&] { return snapshot().dira != DiraState::Pairing; }));
    const auto s = snapshot();
    EXPECT_EQ(s.dira, DiraState::Linked);
    EXPECT_FALSE(s.pairing);
    // The cancelled case comes last and expects no error, which also shows that "expired" from the
    // round before was cleared.
    EXPECT_EQ(s.pairing_error, c.error);
    EXPECT_EQ(s.account, Account{"Ada"});
    EXPECT_TRUE(agent->api->has_token());
    // It is the same token as before the first round, so the link was kept running throughout and
    // not stopped and started again.
    EXPECT_FALSE(link.is_cancelled());
  }
}

TEST_F(PairingWhileLinked, ANewLinkMonitorsEveryPrinterAgainAndTakesUpTheWatchedPrint) {
  auto first_stream = start_link();
  // A print the first link watches, and whose watch has not let its claim go yet when the new
  // link starts.
  agent->settings.with([](Settings& s) {
    s.watched_jobs = {{.job_id = "j1", .printer_id = "p1", .file_name = "cube.gcode"}};
  });
  auto old_watch = claim_job(*agent, "j1");
  ASSERT_TRUE(old_watch.has_value());
  const auto old_monitor = monitor_token();

  ASSERT_TRUE(begin());
  service.approve({.token = "tok-2"});
  // The first connection was taken in start_link(), so this one can only be the new link's.
  ASSERT_TRUE(service.events().next()) << "the new link connects";
  ASSERT_TRUE(eventually([&] { return snapshot().connection == ConnectionState::Online; }));
  EXPECT_TRUE(old_monitor.is_cancelled());
  EXPECT_TRUE(old_watch->first.is_cancelled());

  // The printer's monitor runs under the new link: a stale status does not stay.
  EXPECT_TRUE(eventually([&] { return !monitor_token().is_cancelled(); }));
  // Overwrites the status by hand. Only a monitor that is still reading the printer can turn it
  // back to the scripted idle.
  agent->printers.with([](auto& m) {
    m.update("p1", [](PrinterEntry& e) { e.status = PrinterStatus::offline("stale"); });
  });
  EXPECT_TRUE(eventually([&] {
    return agent->printers.with([](auto& m) { return m.at("p1").status.state; }) ==
           PrinterState::Idle;
  }));

  // The new link takes the ending watch's claim over and watches the print again; the printer
  // shows no print and no outcome, so the resumed watch ends it. The old watch's late release
  // leaves the new claim alone.
  release_job(*agent, "j1", old_watch->first);
  EXPECT_TRUE(eventually([&] { return agent->finished_jobs.copy().contains("j1"); }));
}

TEST_F(PairingWhileLinked, TheUsersOwnUnlinkStaysQuietWhenTheServiceEndsTheLinkFirst) {
  auto stream = start_link();
  ASSERT_TRUE(eventually([&] { return snapshot().connection == ConnectionState::Online; }));
  // Subscribed once the link is online, so the list checked at the end covers the whole unlink.
  auto notes = agent->notify_tx.subscribe();
  // The service ends the link on its events stream before it answers the unlink request.
  service.handle(fakes::Endpoint::kUnlink,
                 [this, stream](const fakes::CapturedRequest&, httplib::Response& res) {
                   // Pushes the event and then holds the reply until the agent has dropped the
                   // link. The service's ending is thus handled while the user's request is still
                   // open.
                   stream->push(fakes::sse_event("unlinked", ""));
                   (void)eventually([&] { return !is_linked(*agent); });
                   res.status = 200;
                   res.set_content(R"({"ok":true})", "application/json");
                 });
  rt.block_on(unlink_agent(agent));
  const auto s = snapshot();
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  // The user asked first, so the service's event must neither mark the link as ended by the server
  // nor send a notification.
  EXPECT_FALSE(s.unlinked_by_server);
  EXPECT_TRUE(drain(notes).empty());
}

}  // namespace
}  // namespace dira::core
