/*
 * Checks the event-stream parser on its own and then the agent's events loop against a fake
 * service. The parser tests feed text in chosen chunks and compare the events that come out. The
 * fixture tests set the service's answers first, call start(), take the open connection with
 * next_stream() and push events or close it. The agent works on its own runtime meanwhile, so its
 * effects are polled through snapshot(), running(), the captured log and the service's request
 * counts. Answers have to be in place before start(), as the agent begins asking once its tasks
 * run.
 */
#include "dira-core/src/events.hpp"

#include <gtest/gtest.h>

#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/printers.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;
using fakes::Endpoint;
using fakes::sse_event;

// The parser must give the same events however the stream is cut into chunks.
std::vector<StreamEvent> parse_in_pieces(std::string_view text, std::size_t cut_a,
                                         std::size_t cut_b) {
  // One parser takes all three pieces, since unfinished text has to survive from one feed to the
  // next. With "abcdef" and cuts 2 and 5 the pieces are "ab", "cde" and "f". The cuts must satisfy
  // cut_a <= cut_b <= text.size(); equal cuts give an empty piece, which must change nothing.
  EventStreamParser parser;
  std::vector<StreamEvent> all;
  for (auto piece :
       {text.substr(0, cut_a), text.substr(cut_a, cut_b - cut_a), text.substr(cut_b)}) {
    auto parsed = parser.feed(piece);
    EXPECT_FALSE(parsed.broken);
    all.insert(all.end(), parsed.events.begin(), parsed.events.end());
  }
  return all;
}

TEST(EventStreamParser, CutsLinesAndFieldsAtEveryChunkBoundary) {
  struct Case {
    const char* name;
    std::string text;
    // The events expected in order. An event that names no type comes out as "message", and an
    // empty list means the blank line dispatches nothing.
    std::vector<StreamEvent> events;
  } cases[] = {
      {"name and data", "event: job\ndata: {\"jobId\":\"j1\"}\n\n", {{"job", R"({"jobId":"j1"})"}}},
      {"CR LF endings", "event: job\r\ndata: x\r\n\r\n", {{"job", "x"}}},
      {"two spaces keep one", "data:  x\n\n", {{"message", " x"}}},
      {"no space", "data:x\n\n", {{"message", "x"}}},
      {"bare data appends an empty line", "data\ndata: b\n\n", {{"message", "\nb"}}},
      {"two data lines", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"event without data", "event: scan\n\n", {{"scan", ""}}},
      {"empty line alone", "\n\n", {}},
      {"comment", ": keep-alive\n\n", {}},
      {"id and retry ignored", "id: 7\nretry: 10\nevent: hello\ndata: {}\n\n", {{"hello", "{}"}}},
      {"field names are case-sensitive", "Data: x\nEVENT: y\ndata: z\n\n", {{"message", "z"}}},
      {"last event name wins", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1"}}},
      {"invalid UTF-8", "data: a\xFF\n\n", {{"message", "a\xEF\xBF\xBD"}}},
      {"several events", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", {{"a", "1"}, {"b", "2"}}},
      {"a lone CR ends no line", "data: a\rdata: b\n\n", {{"message", "a\rdata: b"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t a = 0; a <= c.text.size(); ++a) {
      // b starts at a, so each pair of cuts is tried once, including those with empty pieces. For
      // "\n\n" that makes six splits: (0,0), (0,1), (0,2), (1,1), (1,2) and (2,2).
      for (std::size_t b = a; b <= c.text.size(); ++b) {
        // ASSERT stops at the first bad cut; a broken rule would otherwise report almost the same
        // failure for hundreds of cuts.
        ASSERT_EQ(parse_in_pieces(c.text, a, b), c.events) << c.name << " cut at " << a << "," << b;
      }
    }
  }
}

TEST(EventStreamParser, KeepsAnUnfinishedEventAndLineForTheNextChunk) {
  EventStreamParser parser;
  // The first chunk ends inside the data line and the second on the CR of a CR LF pair. Neither
  // completes an event, so both feeds return nothing. In the third chunk the first LF completes
  // the pair and the second is the blank line that ends the event.
  EXPECT_TRUE(parser.feed("event: job\ndata: {\"jobId\"").events.empty());
  EXPECT_TRUE(parser.feed(":\"j1\"}\r").events.empty());
  auto events = parser.feed("\n\n").events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (StreamEvent{"job", R"({"jobId":"j1"})"}));
}

TEST(EventStreamParser, StopsAtALineOrEventBeyondItsLimitAndKeepsTheEventsBeforeIt) {
  const std::string before = sse_event("cancel", R"({"jobId":"j1"})");
  std::string many;
  // 1100 lines of 1000 data bytes make 1,100,000 bytes, above the limit of 1,048,576, while each
  // line stays near 1 KB. Only the limit on the whole event can trip here, not the one on a line.
  for (int i = 0; i < 1100; ++i) many += "data: " + std::string(1000, 'd') + "\n";
  struct Case {
    const char* name;
    std::string chunk;
    std::string broken;
  } cases[] = {
      {"a line too long", before + std::string(EventStreamParser::kLimit + 1, 'x'),
       "a line is longer than 1048576 bytes"},
      {"an event too large", before + many + "\n" + sse_event("job", R"({"jobId":"j2"})"),
       "an event is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    EventStreamParser parser;
    auto parsed = parser.feed(c.chunk);
    EXPECT_EQ(parsed.broken, c.broken) << c.name;
    // The cancel event stood complete before the excess, so it is still handed over. The job event
    // for j2, which follows the event that is too large, is not.
    EXPECT_EQ(parsed.events, (std::vector<StreamEvent>{{"cancel", R"({"jobId":"j1"})"}})) << c.name;
    // A broken parser stays broken: even a well-formed later chunk gives the same error, so a new
    // stream needs a new parser.
    EXPECT_EQ(parser.feed("data: late\n\n").broken, c.broken) << c.name;
  }
  // Exactly at the limit the line still waits for its end.
  EventStreamParser line;
  EXPECT_FALSE(line.feed(std::string(EventStreamParser::kLimit, 'x')).broken);
}

class Events : public AgentFixture {
 protected:
  // Jobs the tests start stay in their download until they are cancelled.
  HeldFiles held;
  // Shared with the sleep function in the agent's options, so a test can read the waits while the
  // agent goes on adding to them.
  std::shared_ptr<RecordedWaits> sleeps = std::make_shared<RecordedWaits>();
  std::vector<nlohmann::json> printers{
      {{"id", "p1"}, {"kind", "moonraker"}, {"name", "Voron"}, {"host", "10.0.0.3"}}};

  // Seeds a home that is already linked, with an account and a token, so the agent made from these
  // options needs no pairing. Call it before make_agent, which reads that home.
  AgentOptions linked_options() {
    seed_home({.agent_id = "agent-1", .account = Account{"Ada"}}, "tok");
    auto o = options();
    o.timings.sleep = [sleeps = sleeps](Duration d, CancellationToken t) -> Task<bool> {
      // The periodic discovery waits for real; only the events loop's back-off is recorded.
      if (d >= std::chrono::seconds(60)) co_return co_await platform::sleep_for(d, std::move(t));
      // The length asked for is recorded but only a millisecond is slept. A back-off of 1, 2, 5,
      // 10 and 10 seconds thus takes a few milliseconds instead of 28 seconds.
      sleeps->record(d);
      co_return co_await platform::sleep_for(std::chrono::milliseconds(1), std::move(t));
    };
    return o;
  }

  void start(AgentOptions o) {
    make_agent(std::move(o));
    // Checked before the tasks start, so a home that was seeded wrongly shows up here and not as a
    // timeout further on.
    ASSERT_TRUE(is_linked(*agent));
    on_runtime([&] { start_dira_tasks(agent); });
  }
  void start() { start(linked_options()); }

  // Hands out connections in the order the agent opens them. A second call in a test therefore
  // waits for a reconnection.
  std::shared_ptr<fakes::ResponseStream> next_stream() {
    auto stream = service.events().next();
    EXPECT_TRUE(stream);
    return stream;
  }

  // Every task of the link holds the agent; when only the test does, the link has ended.
  bool link_ended() {
    // Polled because the tasks finish in their own time. A test that keeps a second copy of the
    // agent pointer would never see the count fall to 1.
    return eventually([&] { return agent.use_count() == 1; });
  }
};

TEST_F(Events, AConnectionTakesInPrintersAndPendingJobsThenActsOnEvents) {
  service.set_printers(printers);
  // The three states tell which listed jobs are picked up: "queued" and "sending" are started,
  // "printing" is not.
  service.set_jobs({{"j1", "queued"}, {"j2", "printing"}, {"j3", "sending"}});
  // j4 is held too although it is not in the list, as it arrives later through a job event.
  for (const char* id : {"j1", "j3", "j4"}) held.hold(service, id);
  log::ScopedCapture capture;
  start();
  auto stream = next_stream();
  ASSERT_TRUE(eventually([&] { return snapshot().connection == ConnectionState::Online; }));
  ASSERT_TRUE(eventually([&] { return running("j1") && running("j3"); }));
  // Looked at only after j3, listed behind j2, is running, so the list has been worked through
  // past j2.
  EXPECT_FALSE(running("j2"));
  ASSERT_EQ(snapshot().printers.size(), 1u);
  EXPECT_EQ(snapshot().printers[0].name, "Voron");
  const auto events_request = service.requests_to(Endpoint::kEvents).at(0);
  EXPECT_EQ(events_request.header("Accept"), "text/event-stream");
  EXPECT_EQ(events_request.header("Cache-Control"), "no-cache");
  EXPECT_EQ(events_request.header("Authorization"), "Bearer tok");

  stream->push(sse_event("hello", R"({"agentId":"agent-1"})") +
               sse_event("job", R"({"jobId":"j4"})"));
  ASSERT_TRUE(eventually([&] { return running("j4"); }));
  // The cancel for a job nobody runs must pass without harm: the stream goes on and the printer
  // events below are still handled.
  stream->push(sse_event("cancel", R"({"jobId":"j4"})") +
               sse_event("cancel", R"({"jobId":"nobody"})"));
  ASSERT_TRUE(eventually([&] { return !running("j4"); }));

  stream->push(sse_event(
      "printer.add",
      R"({"printer":{"id":"p2","kind":"octoprint","name":"Octo"},"credentials":{"apiKey":"k2"}})"));
  ASSERT_TRUE(eventually([&] { return snapshot().printers.size() == 2; }));
  // Read without polling, so the credentials must be stored by the time the printer shows in the
  // snapshot.
  EXPECT_EQ(load_credentials(*store, agent->dirs.profile, "p2"), (Credentials{.api_key = "k2"}));
  stream->push(sse_event("printer.remove", R"({"printerId":"p1"})") + sse_event("surprise", "{}"));
  ASSERT_TRUE(eventually([&] { return snapshot().printers.size() == 1; }));
  EXPECT_EQ(snapshot().printers[0].id, "p2");
  EXPECT_TRUE(capture.contains(log::Level::info, "dira_core::agent", "connected as agent-1"));
  // The unknown event follows the removal in the same push, so the snapshot can already be right
  // while this line is not yet logged. Hence the polling.
  ASSERT_TRUE(eventually([&] {
    return capture.contains(log::Level::debug, "dira_core::agent", "ignoring event surprise");
  }));
}

TEST_F(Events, BadPayloadsAreSkippedWithAWarningAndTheNextEventIsHandled) {
  log::ScopedCapture capture;
  start();
  auto stream = next_stream();
  struct Case {
    std::string event;
    std::string warning;
  } cases[] = {
      {sse_event("hello", ""), "bad hello event (Data error at column 2)"},
      {sse_event("job", R"({"job":"j1"})"), "bad job event (Data error at column 12)"},
      {sse_event("cancel", "["), "bad cancel event (Eof error at column 1)"},
      {sse_event("printer.add", R"({"printer":5})"),
       "bad printer.add event (Data error at column 12)"},
      {sse_event("printer.update", "nonsense"),
       "bad printer.update event (Syntax error at column 2)"},
      {sse_event("printer.remove", R"({"printerId":"p1"} x)"),
       "bad printer.remove event (Syntax error at column 20)"},
  };
  std::string all;
  for (const auto& c : cases) all += c.event;
  held.hold(service, "after");
  // The good job comes last in the same push. Once it runs, the bad events before it have been
  // handled, so their warnings can be checked without polling.
  stream->push(all + sse_event("job", R"({"jobId":"after"})"));
  ASSERT_TRUE(eventually([&] { return running("after"); }));
  for (const auto& c : cases) {
    EXPECT_TRUE(capture.contains(log::Level::warn, "dira_core::agent", c.warning)) << c.warning;
  }
}

TEST_F(Events, UnlinkedEndsTheLinkAndDropsTheRestOfItsChunk) {
  start();
  // Subscribed before the event is pushed, or the notification could be sent with nobody
  // listening.
  auto notes = agent->notify_tx.subscribe();
  auto stream = next_stream();
  // Both events travel in one chunk, so the job has been received together with the unlink and
  // still must not start.
  stream->push(sse_event("unlinked", "") + sse_event("job", R"({"jobId":"j1"})"));
  ASSERT_TRUE(link_ended());
  EXPECT_FALSE(running("j1"));
  const auto s = snapshot();
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  EXPECT_EQ(s.connection, ConnectionState::Offline);
  EXPECT_TRUE(s.unlinked_by_server);
  // A receive that does not wait is enough, because link_ended() has already seen the tasks
  // finish.
  EXPECT_TRUE(std::holds_alternative<Notification>(*notes.try_recv()));
  EXPECT_EQ(service.count(Endpoint::kEvents), 1u);
}

TEST_F(Events, UnauthorizedOnAnyOfTheThreeRequestsForgetsTheLink) {
  struct Case {
    Endpoint refused;
    // Shows the order of the requests. The stream is opened first, then the printers are fetched,
    // then the jobs; a refusal at either of the first two means the job list is never asked for.
    std::size_t jobs_requests;
  } cases[] = {{Endpoint::kEvents, 0}, {Endpoint::kPrinters, 0}, {Endpoint::kJobs, 1}};
  for (const auto& c : cases) {
    service.force(c.refused, fakes::reply_text(401, ""));
    start();
    ASSERT_TRUE(link_ended());
    EXPECT_EQ(snapshot().dira, DiraState::Unlinked);
    EXPECT_TRUE(snapshot().unlinked_by_server);
    EXPECT_EQ(service.count(Endpoint::kJobs), c.jobs_requests);
    EXPECT_EQ(service.count(Endpoint::kEvents), 1u);
    // The counts above are absolute, so the forced reply and the recorded requests are cleared
    // before the next case. The old agent is stopped and released before start() makes another.
    service.unforce(c.refused);
    service.server().clear_requests();
    stop_agent(agent);
    agent.reset();
  }
}

TEST_F(Events, FailedAttemptsBackOffOneTwoFiveTenTenThenStartOverAfterAConnection) {
  log::ScopedCapture capture;
  service.force(Endpoint::kEvents, fakes::reply_text(500, "maintenance"));
  start();
  // The 500 stays in force until five waits are recorded. Lifting it earlier could let the loop
  // connect before the back-off reaches its ceiling.
  ASSERT_TRUE(eventually([&] { return sleeps->seen().size() >= 5; }));
  service.unforce(Endpoint::kEvents);
  auto stream = next_stream();
  ASSERT_TRUE(eventually([&] { return snapshot().connection == ConnectionState::Online; }));
  // A sixth or later wait may slip in before the 500 is lifted, so the first five are compared
  // exactly and the rest only have to stay at ten seconds.
  const auto before = sleeps->seen();
  using std::chrono::seconds;
  ASSERT_GE(before.size(), 5u);
  EXPECT_EQ(std::vector<Duration>(before.begin(), before.begin() + 5),
            (std::vector<Duration>{seconds(1), seconds(2), seconds(5), seconds(10), seconds(10)}));
  for (std::size_t i = 5; i < before.size(); ++i) EXPECT_EQ(before[i], seconds(10));
  EXPECT_TRUE(capture.contains(log::Level::info, "dira_core::agent",
                               "events: server answered 500: maintenance"));

  stream->close();
  ASSERT_TRUE(eventually([&] { return sleeps->seen().size() > before.size(); }));
  // The first wait after the copy was taken. With six waits recorded before, this is index 6, and
  // it must be one second again because the connection in between reset the back-off.
  EXPECT_EQ(sleeps->seen()[before.size()], seconds(1));
}

TEST_F(Events, AQuietStreamIsDroppedAndTheLoopReconnects) {
  log::ScopedCapture capture;
  auto o = linked_options();
  // Nothing is pushed into the stream, so this short limit runs out and the second connection
  // comes without the service closing the first.
  o.timings.stream_quiet_limit = std::chrono::milliseconds(30);
  start(std::move(o));
  auto first = next_stream();
  auto second = next_stream();
  EXPECT_TRUE(capture.contains(log::Level::info, "dira_core::agent",
                               "events stream went quiet, reconnecting"));
  EXPECT_TRUE(first->wait_finished());
}

TEST_F(Events, ReconnectionsAfterACloseOrARestartRefetchAndClaimEachJobOnce) {
  service.set_printers(printers);
  service.set_jobs({{"j1", "queued"}});
  held.hold(service, "j1");
  start();
  auto stream = next_stream();
  ASSERT_TRUE(eventually([&] { return running("j1"); }));
  // The claim and the monitor's token are copied now and compared after two reconnections. A job
  // started again would carry another claim, and a printer set up again would have its old token
  // cancelled.
  const auto claim = agent->running_jobs.with([](auto& jobs) { return jobs.at("j1"); });
  const auto monitor = agent->printers.with([](auto& m) { return m.at("p1").token; });

  stream->close();
  auto again = next_stream();
  // Each connection fetches the lists once: the second request follows the close, the third the
  // restart of the service.
  ASSERT_TRUE(service.wait_for(Endpoint::kJobs, 2));
  service.stop();
  ASSERT_TRUE(service.start_again().has_value());
  auto after_restart = next_stream();
  ASSERT_TRUE(service.wait_for(Endpoint::kJobs, 3));
  ASSERT_TRUE(eventually([&] { return snapshot().connection == ConnectionState::Online; }));
  EXPECT_EQ(service.count(Endpoint::kPrinters), 3u);
  EXPECT_EQ(agent->running_jobs.with([](auto& jobs) { return jobs.at("j1"); }), claim);
  EXPECT_FALSE(monitor.is_cancelled()) << "an unchanged printer keeps its monitor";
  EXPECT_EQ(snapshot().active_jobs, 1u);
}

TEST_F(Events, FailedListsLeaveThingsAsTheyAreAndAnEmptyListRemovesAll) {
  log::ScopedCapture capture;
  service.set_printers(printers);
  start();
  auto stream = next_stream();
  ASSERT_TRUE(eventually([&] { return snapshot().printers.size() == 1; }));
  service.force(Endpoint::kPrinters, fakes::reply_text(500, "x"));
  stream->close();
  auto second = next_stream();
  // The job list is asked for although the printer list failed, so a 500 there does not hold up
  // the rest of the connection.
  ASSERT_TRUE(service.wait_for(Endpoint::kJobs, 2));
  ASSERT_TRUE(eventually([&] {
    return capture.contains(log::Level::warn, "dira_core::agent",
                            "printers: server answered 500: x");
  }));
  EXPECT_EQ(snapshot().printers.size(), 1u);
  service.unforce(Endpoint::kPrinters);
  // A successful answer with no printers means there are none, so p1 goes; the 500 before said
  // nothing about them and left p1 in place.
  service.set_printers({});
  second->close();
  auto third = next_stream();
  ASSERT_TRUE(eventually([&] { return snapshot().printers.empty(); }));
}

TEST_F(Events, CredentialsTheStoreRefusesStillLeaveThePrinterConfigured) {
  log::ScopedCapture capture;
  start();
  auto stream = next_stream();
  // Writes are refused only from here on, after the agent has started linked.
  store->refuse_writes();
  stream->push(sse_event(
      "printer.update",
      R"({"printer":{"id":"p3","kind":"prusalink","name":"MK4"},"credentials":{"password":"pw"}})"));
  ASSERT_TRUE(eventually([&] { return snapshot().printers.size() == 1; }));
  EXPECT_TRUE(capture.contains(log::Level::warn, "dira_core::agent",
                               "couldn't keep credentials for MK4: the keyring is locked"));
}

TEST_F(Events, AStreamWithoutLineFeedsIsDroppedAtTheLimit) {
  log::ScopedCapture capture;
  start();
  auto stream = next_stream();
  // One byte beyond the limit and no line feed, so the line can never be completed and the parser
  // reports it. The agent then gives up this stream and opens another.
  stream->push(std::string(EventStreamParser::kLimit + 1, 'x'));
  auto second = next_stream();
  EXPECT_TRUE(capture.contains(log::Level::info, "dira_core::agent",
                               "events stream: a line is longer than 1048576 bytes"));
}

TEST_F(Events, EventsCompleteBeforeTheLimitAreHandledBeforeTheStreamIsDropped) {
  held.hold(service, "j1");
  service.set_jobs({{"j1", "queued"}});
  // The stream is not read while the printer list is fetched, so what the service sends
  // meanwhile is read as one chunk: a cancel of the job the list starts, then a line too long.
  Gate printers;
  // Holds the printer list back until the gate opens. The job list comes after it, so j1 has not
  // started when the cancel is sent.
  service.force_once(Endpoint::kPrinters, printers.answer(200, R"({"printers":[]})"));
  start();
  auto stream = next_stream();
  ASSERT_TRUE(printers.wait_arrived());
  stream->push(sse_event("cancel", R"({"jobId":"j1"})") +
               std::string(EventStreamParser::kLimit + 1, 'x'));
  // Time for the bytes to cross the loopback into the client's buffer.
  std::this_thread::sleep_for(100ms);
  printers.go.set_value();
  EXPECT_TRUE(next_stream()) << "the stream is dropped and opened again";
  // Had the line that is too long taken the cancel down with it, j1 would stay in its held
  // download and never finish.
  EXPECT_TRUE(eventually([&] { return agent->finished_jobs.copy().contains("j1"); }));
  // The job's task lets its claim go once its outcome is kept.
  EXPECT_TRUE(eventually([&] { return !running("j1"); }));
}

TEST_F(Events, AScanEventStartsADiscoveryPass) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto o = linked_options();
  // Stands in for the real search: it only counts and returns an empty result at once, so no
  // network is touched.
  o.timings.discovery_pass = [passes](Duration) -> Task<Discovery> {
    ++*passes;
    co_return Discovery{};
  };
  start(std::move(o));
  auto stream = next_stream();
  // The link's discovery loop makes the first pass at once and the next only in five minutes.
  ASSERT_TRUE(eventually([&] { return *passes == 1; }));
  stream->push(sse_event("scan", ""));
  // The loop's own second pass is minutes away, so a count of 2 can only come from the scan event.
  EXPECT_TRUE(eventually([&] { return *passes == 2; }));
}

}  // namespace
}  // namespace dira::core
