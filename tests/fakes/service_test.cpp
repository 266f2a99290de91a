/*
 * Drives the fake service over real HTTP and compares its answers with the exact status and body
 * text a test expects. Each test builds its own service, sets it up through direct calls such as
 * issuing a token or approving a pairing, then sends requests through short-lived clients made by
 * the helpers. What a request leaves behind is checked on the service object: recorded requests,
 * known tokens, opened streams. Where a request has to stay open, it runs on a second thread, and
 * the test waits until the service has it before going on.
 */
#include "tests/fakes/service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dira::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The pairing test also sends this body with only the name in it and expects a 400, so the other
// fields can't simply be dropped here.
constexpr const char* kPairRequest = R"({"name":"desk","platform":"linux","appVersion":"0.1.2"})";

// The timeouts have to outlast the time a held poll or an events stream stays quiet, or the client
// would give up before the test lets the answer go.
httplib::Client client_for(const std::string& base_url) {
  httplib::Client client(base_url);
  client.set_read_timeout(60s);
  client.set_write_timeout(60s);
  return client;
}

httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Makes its own client for each call, so a poll can run on a background thread without sharing a
// connection with the test.
httplib::Result poll(const FakeService& service, const std::string& pair_id,
                     const std::string& secret) {
  const json body{{"pairId", pair_id}, {"pollSecret", secret}};
  return client_for(service.base_url())
      .Post("/api/dira/pair/poll", body.dump(), "application/json");
}

httplib::Result get(const FakeService& service, const std::string& path,
                    const httplib::Headers& headers = {}) {
  return client_for(service.base_url()).Get(path, headers);
}

// The status of an answer, or -1 when none came.
int status_of(const httplib::Result& result) {
  // No HTTP status is -1, so a lost answer fails the comparison instead of reading through an
  // empty result.
  return result ? result->status : -1;
}

TEST(FakeService, PairingIsPolledUntilApproved) {
  FakeService service;
  auto client = client_for(service.base_url());

  auto refused = client.Post("/api/dira/pair", R"({"name":"desk"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  auto pair = client.Post("/api/dira/pair", kPairRequest, "application/json");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 200);
  // Compared as text, so the order of the keys counts, and so does the absence of "interval",
  // which appears only once a test sets it.
  EXPECT_EQ(pair->body, R"({"code":"WXYZ-2345","pairId":"pair-1","pollSecret":"poll-secret-1",)"
                        R"("verificationUrl":")" +
                            service.base_url() + R"(/dira/link?code=WXYZ-2345","expiresIn":600})");
  // Refused requests are recorded too: index 0 is the one answered with 400, index 1 the one that
  // was accepted.
  const auto pairs = service.requests_to(Endpoint::kPair);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].body, kPairRequest);

  struct Case {
    const char* name;
    const char* pair_id;
    const char* secret;
    int status;
    const char* body;
  };
  // The id and the secret must both match: either one wrong gives the same 404, which doesn't tell
  // the caller which it was.
  const Case cases[] = {
      {"wrong secret", "pair-1", "guess", 404, R"({"error":"not found"})"},
      {"unknown pairing", "pair-9", "poll-secret-1", 404, R"({"error":"not found"})"},
      {"pending", "pair-1", "poll-secret-1", 200, R"({"status":"pending"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = poll(service, c.pair_id, c.secret);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }

  // Checked before the approval, so that the same check after the approved poll shows the token
  // became valid in between.
  EXPECT_FALSE(service.knows_token("token-1"));
  service.approve();
  auto approved = poll(service, "pair-1", "poll-secret-1");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->body, R"({"status":"approved","agentId":"agent-1","token":"token-1",)"
                            R"("account":{"name":"Ada Lovelace"}})");
  EXPECT_TRUE(service.knows_token("token-1"));
  // Three polls from the table and the approved one make 4; the two answered with 404 count as
  // well.
  EXPECT_EQ(service.count(Endpoint::kPoll), 4u);
  EXPECT_TRUE(service.wait_for(Endpoint::kPoll, 4));
}

TEST(FakeService, PairAnswerAndPollOutcomesFollowTheTest) {
  FakeService service;
  // The values go out as they are set: a zero expiry is written rather than left out, and an ftp
  // address isn't refused.
  service.set_pair_answer({.code = "C2",
                           .pair_id = "p2",
                           .poll_secret = "s2",
                           .verification_url = "ftp://x/",
                           .expires_in = 0,
                           .interval = 60});
  auto pair =
      client_for(service.base_url()).Post("/api/dira/pair", kPairRequest, "application/json");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->body, R"({"code":"C2","pairId":"p2","pollSecret":"s2",)"
                        R"("verificationUrl":"ftp://x/","expiresIn":0,"interval":60})");

  struct Case {
    const char* name;
    std::function<void()> command;
    int status;
    std::string body;
  };
  // The rows share one service and one pairing, so their order matters: each command replaces the
  // outcome set before it, and the last row shows that even a raw 500 gives way to pending again.
  const Case cases[] = {
      {"denied", [&] { service.deny(); }, 200, R"({"status":"denied"})"},
      {"expired", [&] { service.expire(); }, 200, R"({"status":"expired"})"},
      {"raw", [&] { service.answer_polls(reply_text(500, "oops")); }, 500, "oops"},
      {"pending again", [&] { service.answer_polls_pending(); }, 200, R"({"status":"pending"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.command();
    auto answer = poll(service, "p2", "s2");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST(FakeService, ProtectedCallsNeedATokenTheServiceIssued) {
  FakeService service;
  service.issue_token("t1");
  // The job must exist, or the call for j1 would get a 404 even with a good token.
  service.set_job("j1", json{{"id", "j1"}});
  struct Call {
    const char* method;
    const char* path;
  };
  const Call calls[] = {{"GET", "/api/dira/printers"},
                        {"GET", "/api/dira/jobs"},
                        {"GET", "/api/dira/jobs/j1"},
                        {"POST", "/api/dira/report"}};
  const auto send = [&](const Call& call, const httplib::Headers& headers) {
    auto client = client_for(service.base_url());
    return std::string(call.method) == "GET"
               ? client.Get(call.path, headers)
               : client.Post(call.path, headers, "{}", "application/json");
  };
  // No header at all, a token never issued, and a good token without the "Bearer " prefix; with
  // four calls that makes 12 refusals.
  const std::vector<httplib::Headers> wrong = {{}, bearer("t2"), {{"Authorization", "t1"}}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.path);
    for (const auto& headers : wrong) {
      auto refused = send(call, headers);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401);
    }
    auto accepted = send(call, bearer("t1"));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
  }

  service.revoke_token("t1");
  EXPECT_EQ(status_of(get(service, "/api/dira/printers", bearer("t1"))), 401);

  // Unlinking ends the token it was sent with.
  service.issue_token("t3");
  auto unlinked = client_for(service.base_url()).Post("/api/dira/unlink", bearer("t3"), "", "");
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->status, 200);
  EXPECT_FALSE(service.knows_token("t3"));
  EXPECT_EQ(status_of(get(service, "/api/dira/printers", bearer("t3"))), 401);
}

TEST(FakeService, ListsAndJobsAnswerWhatTheTestSet) {
  FakeService service;
  service.issue_token("t");
  // Joins status and body, as in "200 {...}", so one comparison checks both and a missing answer
  // shows up as plain text.
  const auto body_of = [&](const std::string& path) {
    auto answer = get(service, path, bearer("t"));
    return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
  };

  EXPECT_EQ(body_of("/api/dira/printers"), R"(200 {"printers":[]})");
  service.set_printers({json{{"id", "p1"}, {"kind", "octoprint"}, {"name", "Ender"}}});
  EXPECT_EQ(body_of("/api/dira/printers"),
            R"(200 {"printers":[{"id":"p1","kind":"octoprint","name":"Ender"}]})");
  // Raw entries are passed through as text. Parsed into a json object, the second one would keep
  // only one of its two equal keys.
  service.set_printers_raw({R"({"id":"p2","port":80.0})", R"({"id":"p3","id":"p3"})"});
  EXPECT_EQ(body_of("/api/dira/printers"),
            R"(200 {"printers":[{"id":"p2","port":80.0},{"id":"p3","id":"p3"}]})");

  // The quote inside the second id must come out escaped in the answer, or the list would no
  // longer be valid JSON.
  service.set_jobs({{"j1", "queued"}, {.id = "j\"2", .status = "done"}});
  EXPECT_EQ(body_of("/api/dira/jobs"),
            R"(200 {"jobs":[{"id":"j1","status":"queued"},{"id":"j\"2","status":"done"}]})");

  // Job ids are matched decoded, as the service reads its path.
  service.set_job("a/b c", json{{"id", "a/b c"}});
  service.answer_job("old", reply_json(410, R"({"error":"gone"})"));
  EXPECT_EQ(body_of("/api/dira/jobs/a%2Fb%20c"), R"(200 {"id":"a/b c"})");
  EXPECT_EQ(body_of("/api/dira/jobs/old"), R"(410 {"error":"gone"})");
  // Only the status is compared; the body of a 404 for an unknown job is left open.
  EXPECT_TRUE(body_of("/api/dira/jobs/nobody").starts_with("404 "));
  service.remove_job("a/b c");
  EXPECT_TRUE(body_of("/api/dira/jobs/a%2Fb%20c").starts_with("404 "));

  const auto report = [&] {
    auto answer = client_for(service.base_url())
                      .Post("/api/dira/report", bearer("t"), R"({"jobs":[]})", "application/json");
    return answer ? answer->body : "no answer";
  };
  EXPECT_EQ(report(), R"({"ok":true})");
  // Replaces the endpoint's usual answer from here on, while its requests are still recorded, as
  // the check on the second one shows.
  service.handle(Endpoint::kReport, reply_json(200, R"({"reportIn":5})"));
  EXPECT_EQ(report(), R"({"reportIn":5})");
  EXPECT_EQ(service.requests_to(Endpoint::kReport).at(1).body, R"({"jobs":[]})");
}

// No request for the printers here carries a token, so any answer but 401 proves that the forced
// one came before the token check.
TEST(FakeService, ForcedAnswersComeFirstAndSkipEveryCheck) {
  FakeService service;
  service.force_once(Endpoint::kPrinters, reply_text(500, "first"));
  service.force_once(Endpoint::kPrinters, reply_text(502, "second"));
  // Set last and served last: the two single answers are used up first, in the order they were
  // added, and this one stays until it is taken back.
  service.force(Endpoint::kPrinters, reply_json(200, R"({"printers":"x"})"));
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, "first"}, {502, "second"}, {200, R"({"printers":"x"})"}}) {
    auto answer = get(service, "/api/dira/printers");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, body);
  }
  service.unforce(Endpoint::kPrinters);
  EXPECT_EQ(status_of(get(service, "/api/dira/printers")), 401);

  // A forced pairing answer hands out no pairing to poll.
  service.force(Endpoint::kPair, reply_text(503, "busy"));
  auto pair =
      client_for(service.base_url()).Post("/api/dira/pair", kPairRequest, "application/json");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 503);
  // The same id and secret get "pending" after an ordinary pairing, so the 404 comes from the
  // pairing having been forced.
  EXPECT_EQ(status_of(poll(service, "pair-1", "poll-secret-1")), 404);
}

TEST(FakeService, HeldPollAnswersAtReleaseAndNeverBlocksTheStop) {
  FakeService service;
  // Without a pairing the polls below would be refused with 404 instead of having something to
  // wait for.
  ASSERT_TRUE(
      client_for(service.base_url()).Post("/api/dira/pair", kPairRequest, "application/json"));
  // The async policy forces a real thread; a deferred call would not send the poll until the test
  // asked for its result, and the wait for a held poll would be in vain.
  const auto background_poll = [&] {
    return std::async(std::launch::async, [&] { return poll(service, "pair-1", "poll-secret-1"); });
  };

  service.hold_polls();
  auto held = background_poll();
  // The poll has to be in the service's hands before the approval. Its "approved" answer then
  // shows that the outcome is read at release, not on arrival.
  ASSERT_TRUE(service.wait_held_polls(1));
  service.approve();
  service.release_polls();
  ASSERT_EQ(held.wait_for(kSafetyTimeout), std::future_status::ready);
  auto approved = held.get();
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->body.starts_with(R"({"status":"approved")"));

  service.hold_polls();
  auto stranded = background_poll();
  ASSERT_TRUE(service.wait_held_polls(1));
  // Stops with a poll still held: the client must come back within the limit, and with no answer
  // rather than a made-up one.
  service.stop();
  ASSERT_EQ(stranded.wait_for(kSafetyTimeout), std::future_status::ready);
  EXPECT_FALSE(stranded.get());
}

TEST(FakeService, EventsStreamsOpenOnlyWithATokenAndCarryWhatTheTestPushes) {
  // An empty name leaves out the event line, each line of the payload gets a data line of its own,
  // and an empty payload has none. The blank line ends the event.
  EXPECT_EQ(sse_event("job", R"({"jobId":"j1"})"), "event: job\ndata: {\"jobId\":\"j1\"}\n\n");
  EXPECT_EQ(sse_event("", "a\nb"), "data: a\ndata: b\n\n");
  EXPECT_EQ(sse_event("scan", ""), "event: scan\n\n");

  FakeService service;
  EXPECT_EQ(status_of(get(service, "/api/dira/events")), 401);
  EXPECT_EQ(service.events().opened(), 0u);

  service.issue_token("t");
  // Guards the received text, which the reader thread appends to while the test thread compares
  // it.
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  // The request returns only when the stream ends, so it needs its own thread. Returning true from
  // the receiver keeps the stream going.
  auto done = std::async(std::launch::async, [&] {
    return client_for(service.base_url())
        .Get("/api/dira/events", bearer("t"), [&](const char* data, size_t size) {
          std::lock_guard lock(mutex);
          received.append(data, size);
          changed.notify_all();
          return true;
        });
  });
  // Takes the service's end of the stream the request opened; there is nothing to push to before
  // that.
  auto stream = service.events().next();
  ASSERT_TRUE(stream);
  const std::string event = sse_event("hello", R"({"agentId":"agent-1"})");
  stream->push(event);
  {
    std::unique_lock lock(mutex);
    // One event may arrive in several pieces, so the wait is for the whole text, not the first
    // notification. Text that came before the wait began is seen as well.
    EXPECT_TRUE(changed.wait_for(lock, kSafetyTimeout, [&] { return received == event; }));
  }
  // Ends the response, which lets the blocked request return and the future become ready.
  stream->close();
  ASSERT_EQ(done.wait_for(kSafetyTimeout), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
}

}  // namespace
}  // namespace dira::fakes
