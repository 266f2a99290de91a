/*
 * Checks the OctoPrint adapter and the way an app key is obtained from the user. A table feeds job
 * answers to `read_octoprint_job`; the adapter tests then run status, upload and cancel through
 * the factory against a fake that accepts `kKey`, and look at the requests it recorded. The app
 * key tests drive `request_app_key`, which posts one request and polls until the key is given,
 * refused, expired or the token is cancelled. Since `block_on` holds its thread until the task is
 * done, tests that step in midway run the request on a second one.
 */
#include "dira-core/src/adapters/octoprint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include "dira-core/src/adapters/factory.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/octoprint.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::core {
namespace {

using namespace std::chrono_literals;
using dira::testing::TempDir;
using fakes::OctoEndpoint;
using fakes::OctoJob;
using Kind = AdapterError::Kind;

// Accepted by the fixture's fake from the start and given to adapters unless a test passes
// another.
constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
// One text for several endings: a denial, a request that expired, and one that was not polled in
// time.
constexpr const char* kNotAllowed = "OctoPrint said no, or nobody pressed Allow in time";

// OctoPrint gives its state as text for people, so the reader goes by what the text contains and
// in what order it checks. Upper and lower case do not matter: "PRINTING from SD" is printing.
TEST(OctoPrintJob, StateTextsBecomeStatuses) {
  using S = PrinterState;
  using O = PrintOutcome;
  // Completion is a percentage and becomes a share from 0 to 1: 12.5 gives 0.125, 250 is held at
  // 1.0 and -5 at 0.0. A time left counts only as a whole number that is not negative, so -3 and
  // 12.5 are dropped, and numbers written as text are ignored.
  struct Case {
    // "Operational" alone does not say how the last print went. A completion of 100 means
    // finished, a file name with a null completion means stopped, and neither 42 percent nor a
    // null completion without a name says more than idle.
    const char* answer;
    // Fields not written must be absent: an offline or failed printer shows no progress even if
    // the answer has some. A missing or unusable state reads as offline, and so does an answer
    // that is not an object.
    PrinterStatus want;
  } cases[] = {
      {R"({"state":"Printing","progress":{"completion":50,"printTimeLeft":600},
           "job":{"file":{"name":"benchy.gcode"}}})",
       {.state = S::Printing, .progress = 0.5, .time_left = 600, .job_name = "benchy.gcode"}},
      {R"({"state":"PRINTING from SD","progress":{"completion":12.5}})",
       {.state = S::Printing, .progress = 0.125}},
      {R"({"state":"Starting","progress":{"completion":0,"printTimeLeft":90}})",
       {.state = S::Printing, .progress = 0.0, .time_left = 90}},
      {R"({"state":"Finishing","progress":{"completion":99}})",
       {.state = S::Printing, .progress = 0.99}},
      {R"({"state":"Pausing","progress":{"completion":50,"printTimeLeft":10}})",
       {.state = S::Paused, .progress = 0.5, .time_left = 10}},
      {R"({"state":"Paused"})", {.state = S::Paused}},
      {R"({"state":"Resuming","progress":{"completion":50}})",
       {.state = S::Paused, .progress = 0.5}},
      {R"({"state":"Cancelling","progress":{"completion":50,"printTimeLeft":10}})",
       {.state = S::Printing,
        .progress = 0.5,
        .time_left = 10,
        .message = "Cancelling",
        .outcome = O::Stopped}},
      {R"({"state":"Error: Too many consecutive timeouts","progress":{"completion":50}})",
       {.state = S::Error, .message = "Error: Too many consecutive timeouts", .outcome = O::Error}},
      // "error" wins over the "offline" that begins the text.
      {R"({"state":"Offline after error","progress":{"printTimeLeft":5}})",
       {.state = S::Error, .message = "Offline after error", .outcome = O::Error}},
      {R"({"state":"Offline","progress":{"completion":50}})",
       {.state = S::Offline, .message = "Offline"}},
      {R"({"state":"Closed"})", {.state = S::Offline, .message = "Closed"}},
      {R"({"state":"Connecting"})", {.state = S::Offline, .message = "Connecting"}},
      {R"({"state":"Opening serial connection"})",
       {.state = S::Offline, .message = "Opening serial connection"}},
      {R"({"progress":{"completion":50}})", {.state = S::Offline, .message = "Offline"}},
      {R"({"state":7})", {.state = S::Offline, .message = "Offline"}},
      {R"(["Printing"])", {.state = S::Offline, .message = "Offline"}},
      {R"({"state":"Operational","progress":{"completion":100,"printTimeLeft":0},
           "job":{"file":{"name":"done.gcode"}}})",
       {.state = S::Finished, .progress = 1.0, .job_name = "done.gcode", .outcome = O::Finished}},
      {R"({"state":"Operational","progress":{"completion":42,"printTimeLeft":30}})",
       {.state = S::Idle}},
      {R"({"state":"Operational","progress":{"completion":null,"printTimeLeft":null},
           "job":{"file":{"name":null}}})",
       {.state = S::Idle}},
      // Right after a cancel OctoPrint still shows the file, but no completion any more.
      {R"({"state":"Operational","progress":{"completion":null,"printTimeLeft":null},
           "job":{"file":{"name":"cube.gcode"}}})",
       {.state = S::Idle, .job_name = "cube.gcode", .outcome = O::Stopped}},
      {R"({"state":"Transferring file to SD","job":{"file":{"name":""}}})",
       {.state = S::Idle, .job_name = ""}},
      {R"({"state":"Printing","progress":{"completion":250,"printTimeLeft":-3}})",
       {.state = S::Printing, .progress = 1.0}},
      {R"({"state":"Printing","progress":{"completion":-5,"printTimeLeft":12.5}})",
       {.state = S::Printing, .progress = 0.0}},
      {R"({"state":"Printing","progress":{"completion":"50","printTimeLeft":"60"}})",
       {.state = S::Printing}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_octoprint_job(nlohmann::json::parse(c.answer)), c.want) << c.answer;
  }
}

// A job file of `size` bytes of the checksum kit's pattern, written piece by piece.
std::filesystem::path write_job_file(const std::filesystem::path& dir, std::uint64_t size) {
  const auto file = dir / "job.gcode";
  // Closed when the function returns, so the caller finds the complete file.
  std::ofstream out(file, std::ios::binary);
  std::string piece(1 << 20, '\0');
  // The offset carries the pattern on from one piece to the next. For 8 MiB and 123 bytes that
  // makes eight full pieces and a last one of 123.
  for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
    fakes::fill_pattern(offset, piece.data(), n);
    out.write(piece.data(), static_cast<std::streamsize>(n));
  }
  return file;
}

class OctoPrintTest : public ::testing::Test {
 protected:
  // The body of a constructor runs after the members are made, so `octo` can be used here although
  // it is declared further down.
  OctoPrintTest() { octo.accept_key(kKey); }

  // Made by the factory, as the agent makes it.
  std::shared_ptr<PrinterAdapter> adapter(std::optional<std::string> key = kKey,
                                          std::optional<int> port = std::nullopt) {
    // `port` replaces the fake's port, which lets a test aim the same adapter at an address where
    // nothing listens.
    const PrinterConfig config{
        .id = "p1",
        .kind = PrinterKind::Octoprint,
        .name = "Ender",
        .host = "127.0.0.1",
        .port = static_cast<std::uint16_t>(port.value_or(octo.server().port()))};
    // A user name is always given, so a test without a key also shows that the name does not stand
    // in for it.
    return factory.make_adapter(config, Credentials{.api_key = std::move(key), .username = "u"});
  }

  platform::Runtime rt;
  fakes::FakeOctoPrint octo;
  std::shared_ptr<http::HttpClient> client =
      *http::HttpClient::create({.user_agent = "Tillerform-Dira/test", .connect_timeout = 5s});
  // Stays below `client`, from which it is initialised.
  PrinterAdapterFactory factory{client, nullptr};
  TempDir dir;
};

TEST_F(OctoPrintTest, WithoutAKeyTheStatusAsksForApprovalWithoutARequest) {
  const auto status = rt.block_on(adapter(std::nullopt)->status());
  EXPECT_EQ(status.value(), (PrinterStatus{.state = PrinterState::NeedsApproval,
                                           .message = "Press Allow in OctoPrint"}));
  // The adapter knows by itself that it has no key, so it does not trouble OctoPrint with a call
  // that would be refused.
  EXPECT_EQ(octo.server().request_count(), 0u);
}

TEST_F(OctoPrintTest, StatusReadsTheJobWithTheKey) {
  // No time left is set, so none is expected in the status.
  octo.set_job({.state = "Printing", .file_name = "benchy.gcode", .completion = 50});
  const auto printer = adapter();
  EXPECT_EQ(rt.block_on(printer->status()).value(),
            (PrinterStatus{
                .state = PrinterState::Printing, .progress = 0.5, .job_name = "benchy.gcode"}));
  octo.set_job({.state = "Operational"});
  EXPECT_EQ(rt.block_on(printer->status()).value(), PrinterStatus{.state = PrinterState::Idle});
  const auto requests = octo.requests_to(OctoEndpoint::kJob);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Api-Key"), kKey);

  EXPECT_EQ(rt.block_on(adapter("wrong key")->status()).error().kind(), Kind::Auth);
  // Unlike the status, a cancel without a key does go out, and the auth error is OctoPrint's
  // refusal. The next line finds that request, with no key header.
  EXPECT_EQ(rt.block_on(adapter(std::nullopt)->cancel()).error().kind(), Kind::Auth);
  EXPECT_FALSE(octo.requests_to(OctoEndpoint::kJobCommand).at(0).header("X-Api-Key"));
  // Replaces the fake's own job route. The answer is a success in the wrong format, which is
  // neither an HTTP nor an auth error.
  octo.server().on("GET", "/api/job", fakes::reply_text(200, "<html>"));
  EXPECT_EQ(rt.block_on(printer->status()).error(),
            AdapterError::other("error decoding response body: the answer is not JSON"));
}

TEST_F(OctoPrintTest, UploadStreamsTheWholeFileAndStartsThePrint) {
  // The odd 123 bytes make the last piece a short one, so an upload that rounds to whole buffers
  // would fail.
  constexpr std::uint64_t kSize = (8u << 20) + 123;
  const auto file = write_job_file(dir.path(), kSize);
  const auto printer = adapter();
  EXPECT_EQ(rt.block_on(printer->send(file, "benchy.gcode")), true);

  const auto uploads = octo.requests_to(OctoEndpoint::kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  EXPECT_EQ(upload.header("X-Api-Key"), kKey);
  // The length has to be stated in advance, even though the file is streamed from disk.
  EXPECT_TRUE(upload.header("Content-Length").has_value());
  EXPECT_FALSE(upload.header("Transfer-Encoding").has_value());
  ASSERT_EQ(upload.parts.size(), 3u);
  EXPECT_EQ(upload.parts[0].name, "select");
  EXPECT_EQ(upload.parts[1].name, "print");
  // Both flags are needed: the uploaded file is to be selected and then printed. Their text is
  // compared by digest, as the fake keeps no part bodies.
  for (int i : {0, 1}) EXPECT_EQ(upload.parts[i].sha256, fakes::sha256_hex("true"));
  const auto& part = upload.parts[2];
  EXPECT_EQ(part.name, "file");
  EXPECT_EQ(part.filename, "benchy.gcode");
  EXPECT_EQ(part.content_type, "application/octet-stream");
  EXPECT_EQ(part.size, kSize);
  EXPECT_EQ(part.sha256, fakes::pattern_sha256(kSize));

  // The upload alone got the print going. A progress of 0.0 is a value and differs from having
  // none.
  EXPECT_EQ(rt.block_on(printer->status()).value(),
            (PrinterStatus{
                .state = PrinterState::Printing, .progress = 0.0, .job_name = "benchy.gcode"}));
}

TEST_F(OctoPrintTest, AnUploadThatOctoPrintWillNotPrintIsBusyOnlyWhileItPrints) {
  const auto file = write_job_file(dir.path(), 1000);
  // In contrast to Moonraker, the upload goes out even though a print is running, and OctoPrint is
  // left to refuse it; hence the count of one below.
  octo.set_job({.state = "Printing", .file_name = "other.gcode", .completion = 10});
  EXPECT_EQ(rt.block_on(adapter()->send(file, "benchy.gcode")).error().kind(), Kind::Busy);
  EXPECT_EQ(octo.count(OctoEndpoint::kUpload), 1u);
  // The refused upload must not have replaced the running job.
  EXPECT_EQ(octo.job().file_name, "other.gcode");

  // An OctoPrint without a working printer refuses the print as a conflict too; the user reads
  // its state, not that it is busy.
  const std::pair<const char*, const char*> states[] = {
      {"Offline", "the printer isn't ready: Offline"},
      {"Offline after error", "the printer reports an error: Offline after error"},
      {"Error: Printer halted", "the printer reports an error: Error: Printer halted"},
      {"Connecting", "the printer isn't ready: Connecting"},
  };
  for (const auto& [state, text] : states) {
    // Each text goes to the user behind a lead-in that depends on it: those with "error" in them
    // are reported as an error, the others as a printer that isn't ready.
    octo.set_job({.state = state});
    EXPECT_EQ(rt.block_on(adapter()->send(file, "benchy.gcode")).error(), AdapterError::other(text))
        << state;
  }

  // An answer that does not say, or that OctoPrint could not have written, keeps the rule that
  // a success is a started print.
  for (const char* body : {R"({"done":true})", R"({"effectivePrint":true})",
                           R"({"effectivePrint":"false"})", "not json", ""}) {
    // From here the upload is answered by this route. The fake's job still says "Connecting" from
    // the last case, and the result is true all the same, so a success is not checked against the
    // state.
    octo.server().on("POST", "/api/files/local", fakes::reply_json(201, body));
    EXPECT_EQ(rt.block_on(adapter()->send(file, "benchy.gcode")), true) << body;
  }
}

TEST_F(OctoPrintTest, AJobFileThatCannotBeReadFailsBeforeAnyRequest) {
  const auto sent = rt.block_on(adapter()->send(dir.path() / "missing.gcode", "missing.gcode"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), Kind::Other);
  // The words come from the system, so it is only required that there are some.
  EXPECT_FALSE(sent.error().text().empty());
  EXPECT_EQ(octo.count(OctoEndpoint::kUpload), 0u);
}

TEST_F(OctoPrintTest, CancelStopsAPrintAndIsBusyWithoutOne) {
  octo.set_job({.state = "Printing", .file_name = "benchy.gcode", .completion = 50});
  const auto printer = adapter();
  EXPECT_TRUE(rt.block_on(printer->cancel()).has_value());
  const auto commands = octo.requests_to(OctoEndpoint::kJobCommand);
  ASSERT_EQ(commands.size(), 1u);
  // Parsed, so that spacing does not matter. A list of name and value pairs makes a JSON object,
  // here {"command":"cancel"}.
  EXPECT_EQ(nlohmann::json::parse(commands[0].body), nlohmann::json({{"command", "cancel"}}));
  EXPECT_EQ(commands[0].header("Content-Type"), "application/json");
  EXPECT_EQ(commands[0].header("X-Api-Key"), kKey);
  // After the cancel the job keeps its file name but has no completion, which the reader takes as
  // stopped.
  EXPECT_EQ(rt.block_on(printer->status()).value().outcome, PrintOutcome::Stopped);

  octo.set_job({.state = "Operational"});
  // With nothing to stop, OctoPrint's refusal comes back as busy, where Moonraker accepts the same
  // call.
  EXPECT_EQ(rt.block_on(printer->cancel()).error().kind(), Kind::Busy);
}

TEST_F(OctoPrintTest, FailedAnswersAreClassifiedForEveryOperation) {
  const auto file = write_job_file(dir.path(), 1000);
  const std::string long_body(250, 'x');
  using Operation = std::function<AdapterError(PrinterAdapter&)>;
  // Each entry reduces a call to its error, so that the three can be run through the same tables.
  // They are only used where the call is bound to fail.
  const std::pair<const char*, Operation> operations[] = {
      {"status", [&](PrinterAdapter& a) { return rt.block_on(a.status()).error(); }},
      {"send", [&](PrinterAdapter& a) { return rt.block_on(a.send(file, "f.gcode")).error(); }},
      {"cancel", [&](PrinterAdapter& a) { return rt.block_on(a.cancel()).error(); }},
  };
  // These are the rules that hold for status, send and cancel alike. The 500 body of 250
  // characters is cut to 200 in the text.
  const struct {
    int status;
    std::string body;
    AdapterError want;
  } answers[] = {
      {401, "", AdapterError::auth()},
      {403, "", AdapterError::auth()},
      {409, "conflict", AdapterError::busy()},
      {500, long_body, AdapterError::http("OctoPrint answered 500: " + long_body.substr(0, 200))},
  };
  // The routes behind status, cancel and upload. The job route is forced along with the upload, so
  // a conflict on `send` finds no printer state to explain it and stays busy.
  const std::pair<const char*, const char*> kRoutes[] = {
      {"GET", "/api/job"}, {"POST", "/api/job"}, {"POST", "/api/files/local"}};
  const auto printer = adapter();
  for (const auto& answer : answers) {
    for (const auto& [method, path] : kRoutes) {
      // Setting a route again replaces its answer, so each round starts from its own.
      octo.server().on(method, path, fakes::reply_text(answer.status, answer.body));
    }
    for (const auto& [name, operation] : operations) {
      EXPECT_EQ(operation(*printer), answer.want) << name << " " << answer.status;
    }
  }

  fakes::RefusedPort refused;
  // Differs from the adapter above in the port alone, so the new error can only be due to the
  // connection.
  const auto unreachable = adapter(kKey, refused.port());
  for (const auto& [name, operation] : operations) {
    const auto error = operation(*unreachable);
    EXPECT_EQ(error.kind(), Kind::Unreachable) << name;
    EXPECT_TRUE(error.text().starts_with("can't reach the printer: ")) << name;
  }
}

class AppKeyTest : public OctoPrintTest {
 protected:
  // Blocks the calling thread until the request has ended one way or another. The short default
  // interval keeps the polling tests quick.
  std::expected<std::string, AdapterError> request(
      Duration interval = 5ms, platform::CancellationToken token = platform::CancellationToken()) {
    return rt.block_on(request_app_key(octo.base_url(), client, token, interval));
  }
};

TEST_F(AppKeyTest, AllowedAfterTwoPendingPollsGivesTheKeyOnce) {
  // The first two polls find the request still open and the third brings the key, which is why
  // three are expected below.
  octo.allow("GRANTED-KEY", 2);
  EXPECT_EQ(request(), "GRANTED-KEY");

  const auto asked = octo.requests_to(OctoEndpoint::kKeyRequest);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(asked[0].body), nlohmann::json({{"app", "Tillerform Dira"}}));
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  const auto polls = octo.requests_to(OctoEndpoint::kKeyPoll);
  ASSERT_EQ(polls.size(), 3u);
  // OctoPrint hands out one place to ask per request, and the polls must keep to it.
  for (const auto& poll : polls) EXPECT_EQ(poll.path, polls[0].path);
  // There is no key to send during this exchange. The check comes before the adapter below makes
  // its own call, which does carry one.
  for (const auto& seen : octo.server().requests()) {
    EXPECT_FALSE(seen.header("X-Api-Key").has_value()) << seen.path;
  }

  // The key comes once; the granted key then opens the API.
  auto again = [](std::shared_ptr<http::HttpClient> c, std::string url) -> Task<int> {
    auto response = co_await c->send(http::Request::get(url));
    co_return response ? response->status() : -1;
  };
  // The same address that gave the key is gone once it has been collected.
  EXPECT_EQ(rt.block_on(again(client, octo.base_url() + polls[0].path)), 404);
  EXPECT_EQ(rt.block_on(adapter("GRANTED-KEY")->status()).value().state, PrinterState::Idle);
}

TEST_F(AppKeyTest, EveryOtherOutcomeIsItsError) {
  const std::string no_json = "error decoding response body: the answer is not JSON";
  const struct {
    const char* name;
    std::function<void(fakes::FakeOctoPrint&)> setup;
    // Matters for the second case: that fake drops a request not polled for 20 ms, and with 200 ms
    // between polls the first one comes too late.
    Duration interval;
    AdapterError want;
  } cases[] = {
      {"denied", [](auto& o) { o.deny(); }, 5ms, AdapterError::http(kNotAllowed)},
      {"not polled in time", [](auto& o) { o.set_poll_timeout(20ms); }, 200ms,
       AdapterError::http(kNotAllowed)},
      {"poll answers 500",
       [](auto& o) {
         // The pattern covers whatever token the fake hands out. For a failed poll only the status
         // code goes into the text, without the body.
         o.server().on("GET", "/plugin/appkeys/request/.+", fakes::reply_text(500, "x"));
       },
       5ms, AdapterError::http("OctoPrint answered 500")},
      {"poll answers 204",
       [](auto& o) {
         // A success without content is neither a key nor a sign to keep waiting, so the polling
         // ends with an error.
         o.server().on("GET", "/plugin/appkeys/request/.+", fakes::reply_text(204, ""));
       },
       5ms, AdapterError::http("OctoPrint answered 204")},
      {"key missing",
       [](auto& o) {
         // Valid JSON, but the key is not under the name the client reads, so it must not be taken
         // for one.
         o.server().on("GET", "/plugin/appkeys/request/.+",
                       fakes::reply_json(200, R"({"key":"k"})"));
       },
       5ms, AdapterError::http("OctoPrint sent no key")},
      {"key not JSON",
       [](auto& o) {
         o.server().on("GET", "/plugin/appkeys/request/.+", fakes::reply_text(200, "k"));
       },
       5ms, AdapterError::other(no_json)},
      {"no app token",
       [](auto& o) {
         // The request was accepted, but without a usable token there is nothing to poll for.
         o.server().on("POST", "/plugin/appkeys/request", fakes::reply_json(201, R"({"token":1})"));
       },
       5ms, AdapterError::http("OctoPrint gave no app token")},
      {"request refused",
       [](auto& o) {
         o.server().on("POST", "/plugin/appkeys/request", fakes::reply_text(403, "no"));
       },
       5ms, AdapterError::auth()},
      {"no plugin",
       [](auto& o) {
         // When the first request fails, the answer's body does go into the text, unlike with a
         // failed poll.
         o.server().on("POST", "/plugin/appkeys/request", fakes::reply_text(404, "Not Found"));
       },
       5ms, AdapterError::http("OctoPrint answered 404: Not Found")},
  };
  for (const auto& c : cases) {
    // A new fake per case, since routes and settings changed by one would still be there for the
    // next.
    fakes::FakeOctoPrint fresh;
    c.setup(fresh);
    const auto got = rt.block_on(
        request_app_key(fresh.base_url(), client, platform::CancellationToken(), c.interval));
    EXPECT_EQ(got.error(), c.want) << c.name;
  }

  fakes::RefusedPort refused;
  const auto got =
      rt.block_on(request_app_key(refused.base_url(), client, platform::CancellationToken(), 5ms));
  EXPECT_EQ(got.error().kind(), Kind::Unreachable);
}

TEST_F(AppKeyTest, TheFakeShowsItsPluginButNotItsVersionWithoutAKey) {
  auto status_of = [](std::shared_ptr<http::HttpClient> c, http::Request r) -> Task<int> {
    auto response = co_await c->send(std::move(r));
    co_return response ? response->status() : -1;
  };
  auto get = [&](const std::string& path) { return http::Request::get(octo.base_url() + path); };
  EXPECT_EQ(rt.block_on(status_of(client, get("/plugin/appkeys/probe"))), 204);
  EXPECT_EQ(rt.block_on(status_of(client, get("/api/version"))), 403);
  // Kept in a variable so the key can be added; apart from that header it is the request refused
  // just above.
  auto with_key = get("/api/version");
  with_key.header("X-Api-Key", kKey);
  EXPECT_EQ(rt.block_on(status_of(client, std::move(with_key))), 200);
}

TEST_F(AppKeyTest, AnExpiredRequestEndsThePolling) {
  // The future is collected before the test returns, so the references captured here stay valid
  // while the thread runs.
  auto running = std::async(std::launch::async, [&] { return request(); });
  // Two polls show that the request was open and being followed when it expires.
  ASSERT_TRUE(octo.wait_for(OctoEndpoint::kKeyPoll, 2));
  octo.expire_requests();
  // The user gets the same text as for a denial, since an expired request cannot be told from one
  // that nobody answered.
  EXPECT_EQ(running.get().error(), AdapterError::http(kNotAllowed));
}

TEST_F(AppKeyTest, CancellingEndsTheWaitAtOnce) {
  // Copies of a token share their state, so cancelling this one reaches the copy passed to the
  // request.
  platform::CancellationToken token;
  // With an hour between polls, only the token can end the wait within the life of the test.
  auto running = std::async(std::launch::async, [&] { return request(1h, token); });
  // Cancelling earlier would test a request that had not been sent yet, which is the last case
  // below.
  ASSERT_TRUE(octo.wait_for(OctoEndpoint::kKeyRequest, 1));
  token.cancel();
  EXPECT_EQ(running.get().error(), AdapterError::cancelled());

  // A request whose printer never answers stops with the token too.
  fakes::RawServer silent(fakes::RawServer::silent());
  platform::CancellationToken second;
  auto hanging = std::async(std::launch::async, [&] {
    return rt.block_on(request_app_key(silent.base_url(), client, second, 5ms));
  });
  // Once connected, the client is waiting for an answer that never comes, so the token has to
  // interrupt the call itself and not a pause between polls.
  ASSERT_TRUE(silent.wait_for_connections(1));
  second.cancel();
  EXPECT_EQ(hanging.get().error(), AdapterError::cancelled());

  // A token that is cancelled beforehand stops the request before anything is sent: the count
  // stays at the one from the start of the test.
  EXPECT_EQ(request(5ms, second).error(), AdapterError::cancelled());
  EXPECT_EQ(octo.count(OctoEndpoint::kKeyRequest), 1u);
}

}  // namespace
}  // namespace dira::core
