/*
 * Runs the PrusaDira adapter over HTTP against a fake printer and checks two things: the value or
 * error a call gives, and the requests that reached the printer. The fixture starts the printer
 * first and builds the adapter from its base URL; a test then blocks on the adapter's task and
 * reads the recorded requests once it is done. Helpers that only turn an answer or a file name
 * into a value are tested by small tables. Towards the end the fake itself is checked with a plain
 * HTTP client, and the adapter is run against lighttpd.
 */
#include "dira-core/src/adapters/prusalink.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/async/runtime.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/prusalink.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/harness/lighttpd.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::core {
namespace {

using namespace std::chrono_literals;
using dira::testing::TempDir;
using Kind = AdapterError::Kind;

// The table below compares whole statuses, so this text must match the adapter's message for
// ATTENTION letter by letter.
constexpr auto kAttention = "The printer needs you (check its screen)";

// Progress arrives as a percentage and leaves as a fraction, so 12.5 becomes 0.125. The state
// decides which job fields survive: FINISHED drops the remaining time of 5, ERROR drops the
// progress of 30. The job id is read independently of the state, which is why the row without a
// printer is Idle and still yields id 3.
TEST(PrusaDiraStatus, TheStateTable) {
  struct Case {
    std::string_view body;
    PrinterStatus want;
    std::optional<std::uint64_t> job_id;
  } cases[] = {
      {R"({"printer":{"state":"PRINTING"},"job":{"id":7,"progress":12.5,"time_remaining":90}})",
       {.state = PrinterState::Printing, .progress = 0.125, .time_left = 90},
       7},
      {R"({"printer":{"state":"PAUSED"},"job":{"progress":50,"time_remaining":0}})",
       {.state = PrinterState::Paused, .progress = 0.5, .time_left = 0},
       std::nullopt},
      {R"({"printer":{"state":"ATTENTION"},"job":{"progress":42,"time_remaining":600}})",
       {.state = PrinterState::Paused, .progress = 0.42, .time_left = 600, .message = kAttention},
       std::nullopt},
      {R"({"printer":{"state":"FINISHED"},"job":{"id":8,"progress":100,"time_remaining":5}})",
       {.state = PrinterState::Finished, .progress = 1.0, .outcome = PrintOutcome::Finished},
       8},
      {R"({"printer":{"state":"ERROR"},"job":{"progress":30,"time_remaining":5}})",
       {.state = PrinterState::Error, .outcome = PrintOutcome::Error},
       std::nullopt},
      {R"({"printer":{"state":"STOPPED"},"job":{"id":9,"progress":30}})",
       {.state = PrinterState::Idle, .outcome = PrintOutcome::Stopped},
       9},
      // Whatever else the printer says is idle with nothing more.
      {R"({"printer":{"state":"IDLE"},"job":{"progress":30}})", {.state = PrinterState::Idle}, {}},
      {R"({"printer":{"state":"printing"},"job":{"progress":30}})",
       {.state = PrinterState::Idle},
       {}},
      {R"({"printer":{"state":"BUSY"}})", {.state = PrinterState::Idle}, {}},
      {R"({"printer":{"state":3},"job":{"progress":30}})", {.state = PrinterState::Idle}, {}},
      {R"({"job":{"id":3,"progress":30}})", {.state = PrinterState::Idle}, 3},
      {R"([1,2])", {.state = PrinterState::Idle}, {}},
      // Progress is clamped; a time or id that is not a non-negative integer is absent.
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":150,"time_remaining":-1,"id":-4}})",
       {.state = PrinterState::Printing, .progress = 1.0},
       {}},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":-5,"time_remaining":2.5,"id":1.5}})",
       {.state = PrinterState::Printing, .progress = 0.0},
       {}},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":"50","time_remaining":"9"}})",
       {.state = PrinterState::Printing},
       {}},
  };
  for (const auto& c : cases) {
    // All rows share the two expectations below, so the trace is what tells which body failed.
    SCOPED_TRACE(c.body);
    const auto reading = read_prusalink_status(nlohmann::json::parse(c.body));
    EXPECT_EQ(reading.status, c.want);
    EXPECT_EQ(reading.job_id, c.job_id);
  }
}

// The header values are tried in order and the chosen one comes back unchanged. The scheme matches
// in any letter case and may be followed by a tab. The value with the non-ASCII bytes of "é" is
// passed over, so that row gives the second challenge, realm "b".
TEST(DigestChallenge, TakesTheFirstUsableDigestValue) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"Basic realm=\"Printer API\""}, std::nullopt},
      {{"Basic realm=\"x\"", "Digest realm=\"a\", nonce=\"1\"", "Digest realm=\"b\", nonce=\"2\""},
       "Digest realm=\"a\", nonce=\"1\""},
      {{"dIGEST realm=\"a\", nonce=\"1\""}, "dIGEST realm=\"a\", nonce=\"1\""},
      {{"Digest\trealm=\"a\""}, "Digest\trealm=\"a\""},
      {{"Digest realm=\"caf\xC3\xA9\", nonce=\"1\"", "Digest realm=\"b\""}, "Digest realm=\"b\""},
      {{"Diges"}, std::nullopt},
      {{"Digest"}, "Digest"},
  };
  platform::Runtime rt;
  auto client = *http::HttpClient::create({.user_agent = "test"});
  for (const auto& c : cases) {
    // The zero length and the close tell the client that the answer ends with its head, so send
    // completes without waiting for a body.
    std::string head = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n";
    // Each value gets a header line of its own, since the test is about choosing between repeated
    // headers. The row with no values sends no such header at all.
    for (const auto& value : c.values) head += "WWW-Authenticate: " + value + "\r\n";
    fakes::RawServer server(fakes::RawServer::reply(head + "\r\n"));
    // The lambda captures nothing and takes its arguments by value: a coroutine keeps its
    // parameters in its own frame, while captures would live in the lambda object and could be
    // gone when the task resumes.
    auto run = [](std::shared_ptr<http::HttpClient> client,
                  std::string url) -> Task<std::optional<std::string>> {
      auto response = co_await client->send(http::Request::get(url));
      co_return digest_challenge(*response);
    };
    EXPECT_EQ(rt.block_on(run(client, server.base_url() + "/")), c.want) << head;
  }
}

// A file of `size` bytes of the checksum pattern, written piece by piece.
std::filesystem::path pattern_file(const std::filesystem::path& dir, std::uint64_t size) {
  // The size is part of the name, so files of different sizes can stand side by side in one
  // directory, and asking for the same size again rewrites the same bytes.
  const auto path = dir / ("job-" + std::to_string(size) + ".gcode");
  std::ofstream out(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size; done += piece.size()) {
    // The last piece is cut to what is left. For 8 MiB + 123 bytes the loop runs nine times, and
    // the ninth turn writes 123 bytes. A size of 0 leaves an empty file.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    // The pattern is filled by the offset in the whole file, not in the piece, so the pieces join
    // into the same bytes that pattern_sha256 and pattern_bytes are compared with.
    fakes::fill_pattern(done, piece.data(), take);
    out.write(piece.data(), static_cast<std::streamsize>(take));
  }
  // The stream is flushed and closed as the function returns, so the caller can open the complete
  // file at once.
  return path;
}

// gtest builds a new fixture for each test, so no remembered job id passes from one to the next.
// Inside a test make may be called again; it replaces printer and adapter together and the request
// record starts empty.
class PrusaDira : public ::testing::Test {
 protected:
  // What the adapter knows, kept apart from what the printer demands, so that a test can make the
  // two disagree. An empty Login means neither key nor password.
  struct Login {
    std::optional<std::string> api_key{};
    std::optional<std::string> password{};
  };

  void make(fakes::PrusaDiraOptions options, Login login) {
    // The printer has to exist before the adapter, which takes its base URL from it. Replacing the
    // printer alone would leave the adapter pointing at the old address.
    printer = std::make_unique<fakes::FakePrusaDira>(std::move(options));
    adapter = std::make_shared<PrusaDiraAdapter>(AdapterSettings{.base_url = printer->base_url(),
                                                                 .username = "maker",
                                                                 .api_key = login.api_key,
                                                                 .password = login.password},
                                                 client);
  }
  // A printer behind Digest with the adapter knowing its password.
  void make_digest(fakes::PrusaDiraOptions options = {}) {
    // This overwrites any password the caller put into the options, so both sides hold the same
    // one and a refusal has to come from something else.
    options.password = "hunter2";
    make(std::move(options), {.password = "hunter2"});
  }

  // Blocks the calling thread until the task is finished, so requests read afterwards include
  // everything that the call sent.
  template <class T>
  T run(Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Gives one line per request, in order, such as "GET /api/v1/status +auth". The mark stands for
  // an Authorization header only; a request carrying X-Api-Key shows no mark.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : printer->requests()) {
      lines.push_back(r.method + " " + r.target + (r.header("Authorization") ? " +auth" : ""));
    }
    return lines;
  }

  // Members are destroyed in reverse order: the adapter first, then the printer, the client and
  // the runtime, and the directory with the job files last.
  TempDir dir;
  platform::Runtime rt;
  std::shared_ptr<http::HttpClient> client =
      *http::HttpClient::create({.user_agent = "Tillerform-Dira/test", .connect_timeout = 5s});
  std::unique_ptr<fakes::FakePrusaDira> printer;
  std::shared_ptr<PrusaDiraAdapter> adapter;
};

TEST_F(PrusaDira, StatusWithAnApiKeyRemembersTheJob) {
  make({.api_key = "key-1"}, {.api_key = "key-1"});
  printer->start_print(42, 25, 1200);
  const auto status = run(adapter->status());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status,
            (PrinterStatus{.state = PrinterState::Printing, .progress = 0.25, .time_left = 1200}));
  // The id is a side effect of reading the status. Cancelling relies on it later, so a status call
  // must store it as well as return the reading.
  EXPECT_EQ(adapter->job_id(), 42u);
  const auto sent = printer->requests().at(0);
  EXPECT_EQ(sent.header("X-Api-Key"), "key-1");
  // With a key the adapter does not go through Digest, so the very first request already carries
  // all it needs.
  EXPECT_FALSE(sent.header("Authorization"));

  // A later answer without a job keeps the id; one with another id replaces it.
  printer->set_state("IDLE");
  ASSERT_TRUE(run(adapter->status()));
  EXPECT_EQ(adapter->job_id(), 42u);
  printer->start_print(43);
  ASSERT_TRUE(run(adapter->status()));
  EXPECT_EQ(adapter->job_id(), 43u);
}

TEST_F(PrusaDira, StreamedUploadProbesFirstAndArrivesWhole) {
  make_digest();
  // The 123 bytes over 8 MiB make the length no multiple of a round buffer size, so a lost or
  // padded tail would change both size and hash.
  const std::uint64_t size = (8u << 20) + 123;
  const auto file = pattern_file(dir.path(), size);
  const std::string name = "Benchy ü 2-._~.gcode";

  const auto sent = run(adapter->send(file, name));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);

  // The space becomes %20 and "ü" becomes its two UTF-8 bytes, %C3%BC. The marks "-._~" are
  // unreserved in URLs and stay as they are.
  const std::string target = "/api/v1/files/usb/Benchy%20%C3%BC%202-._~.gcode";
  // The small GET fetches the challenge, so the PUT can carry its answer at the first try and the
  // 8 MiB body goes out once. Without the probe the printer would refuse the first upload.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /api/v1/status", "PUT " + target + " +auth"}));
  const auto put = printer->requests().at(1);
  EXPECT_EQ(put.header("Content-Length"), std::to_string(size));
  EXPECT_EQ(put.header("Content-Type"), "text/x.gcode");
  EXPECT_EQ(put.header("Print-After-Upload"), "?1");
  EXPECT_EQ(put.header("Overwrite"), "?1");
  const auto stored = printer->file(name);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size, size);
  EXPECT_EQ(stored->sha256, fakes::pattern_sha256(size));
  EXPECT_EQ(printer->state(), "PRINTING");

  // Once the printer is idle again, the same name again replaces the file.
  printer->set_state("IDLE");
  ASSERT_TRUE(run(adapter->send(pattern_file(dir.path(), 10), name)));
  // The size of 10 in place of 8 MiB + 123 shows that the second upload took the place of the
  // first under the same name.
  EXPECT_EQ(printer->file(name)->size, 10u);
}

// Each row performs a status and an upload with another variant of the Digest hash. With auth-int
// the body is part of the hash, so the file has to be read through before the request head can be
// written. The "-sess" variants also mix the nonces into the password hash.
TEST_F(PrusaDira, DigestInEveryAlgorithmAndQuality) {
  struct Case {
    std::string algorithm;
    std::string qop;
    std::string opaque;
  } cases[] = {
      {"MD5", "auth", ""},
      {"", "auth", ""},
      {"MD5", "", ""},
      {"MD5-sess", "auth", "op-1"},
      {"SHA-256", "auth-int", ""},
      {"SHA-256-sess", "auth-int", ""},
      {"SHA-512-256", "auth", "op-2"},
      {"SHA-512-256-sess", "auth-int", ""},
      {"MD5", "auth-int", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + c.qop);
    // A new printer per row keeps the request list to this row's four lines.
    make_digest({.algorithm = c.algorithm, .qop = c.qop, .opaque = c.opaque, .keep_uploads = true});
    const auto status = run(adapter->status());
    ASSERT_TRUE(status) << status.error().text();
    const auto sent = run(adapter->send(pattern_file(dir.path(), 5000), "part.gcode"));
    ASSERT_TRUE(sent) << sent.error().text();
    // Comparing the bytes themselves matters for auth-int, where the file is read once for the
    // hash and must still be sent from its beginning.
    EXPECT_EQ(printer->file("part.gcode")->content, fakes::pattern_bytes(0, 5000));
    // A status asks without authorization, then answers the challenge.
    EXPECT_EQ(
        request_lines(),
        (std::vector<std::string>{"GET /api/v1/status", "GET /api/v1/status +auth",
                                  "GET /api/v1/status", "PUT /api/v1/files/usb/part.gcode +auth"}));
  }
}

TEST_F(PrusaDira, AStaleNonceIsAnsweredOnceMore) {
  // With a lifetime of zero each nonce has run out by the time its answer arrives, so no upload
  // can succeed and the test sees where the retries stop.
  make_digest({.nonce_lifetime = 0s});
  const auto sent = run(adapter->send(pattern_file(dir.path(), 70000), "a.gcode"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Kind::Auth);
  // The refused upload goes once more with the fresh challenge's answer; the printer refuses
  // both from their heads.
  const auto requests = printer->requests();
  // The three are the probe and two uploads. Stopping here on another count keeps the indexing
  // below within bounds.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_TRUE(requests[1].answered_early);
  EXPECT_TRUE(requests[2].answered_early);
  // A different header proves that the second upload answered the new nonce instead of repeating
  // the old answer.
  EXPECT_NE(requests[1].header("Authorization"), requests[2].header("Authorization"));
}

// Whatever the cause, the caller gets the same Auth kind; the request lines tell the causes apart.
// Without a password an upload ends after the probe, so the file is not sent. A printer that gives
// no Digest challenge leaves nothing to answer, so its status is asked once.
TEST_F(PrusaDira, AuthenticationRefusals) {
  // Each case: the printer, what the adapter knows, and the requests that went out.
  struct Case {
    std::string name;
    fakes::PrusaDiraOptions printer;
    Login login;
    bool upload;
    std::vector<std::string> lines;
  };
  const std::string put = "PUT /api/v1/files/usb/a.gcode";
  const std::vector<Case> cases = {
      // With a key there is neither probe nor Digest retry, even with a password at hand.
      {"key refused",
       {.api_key = "right", .password = "pw"},
       {.api_key = "wrong", .password = "pw"},
       true,
       {put}},
      {"wrong password",
       {.password = "pw"},
       {.password = "nope"},
       false,
       {"GET /api/v1/status", "GET /api/v1/status +auth"}},
      {"no password", {.password = "pw"}, {}, true, {"GET /api/v1/status"}},
      {"no challenge", {.api_key = "right"}, {.password = "pw"}, false, {"GET /api/v1/status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.printer, c.login);
    const auto file = pattern_file(dir.path(), 100);
    // The error is taken without a check for success, so each row in the table has to be one that
    // fails.
    const auto error =
        c.upload ? run(adapter->send(file, "a.gcode")).error() : run(adapter->status()).error();
    EXPECT_EQ(error.kind(), Kind::Auth);
    EXPECT_EQ(request_lines(), c.lines);
  }

  // A Basic challenge alone cannot be answered; 403 is a refusal as well.
  make({.password = "pw"}, {.password = "pw"});
  printer->server().on("GET", "/api/v1/status",
                       fakes::reply_headers(401, {{"WWW-Authenticate", "Basic realm=\"x\""}}));
  EXPECT_EQ(run(adapter->status()).error().kind(), Kind::Auth);
  // A single request means that the password was not sent in answer to Basic, and that the status
  // was not simply repeated.
  EXPECT_EQ(printer->requests().size(), 1u);
  printer->server().on("GET", "/api/v1/status", fakes::reply_text(403, "Forbidden"));
  EXPECT_EQ(run(adapter->status()).error().kind(), Kind::Auth);
}

// Compares whole errors, kind and text, for answers that are not about logging in. A 409 becomes
// busy whatever its body says, other failures quote the status and body, and a 200 that is not
// JSON is still an error.
TEST_F(PrusaDira, ErrorClassification) {
  make({.api_key = "k"}, {.api_key = "k"});
  // The body has 250 characters and the error keeps the first 200, so not one "b" may show up in
  // the message.
  const std::string long_body = std::string(200, 'a') + std::string(50, 'b');
  struct Case {
    int status;
    std::string body;
    AdapterError want;
  } cases[] = {
      {409, "busy", AdapterError::busy()},
      {500, long_body, AdapterError::http("PrusaDira answered 500: " + std::string(200, 'a'))},
      {404, "Not Found", AdapterError::http("PrusaDira answered 404: Not Found")},
      {200, "<html>", AdapterError::other("error decoding response body: the answer is not JSON")},
  };
  for (const auto& c : cases) {
    printer->server().on("GET", "/api/v1/status", fakes::reply_text(c.status, c.body));
    EXPECT_EQ(run(adapter->status()).error(), c.want) << c.status;
  }

  // A printer that cannot start the print is busy, and keeps the file.
  make({.api_key = "k"}, {.api_key = "k"});
  // The upload itself is accepted and only the start of the print is refused, which is why the
  // call fails while the file is there afterwards.
  printer->refuse_prints(true);
  EXPECT_EQ(run(adapter->send(pattern_file(dir.path(), 64), "kept.gcode")).error().kind(),
            Kind::Busy);
  EXPECT_TRUE(printer->file("kept.gcode"));

  // A job file that cannot be read, sent plainly or hashed for auth-int.
  const auto missing = dir.path() / "missing.gcode";
  EXPECT_EQ(run(adapter->send(missing, "m.gcode")).error(),
            AdapterError::other("No such file or directory"));
  // With auth-int the file is opened earlier, for the hash, so this goes through another path than
  // the plain upload above and must end in the same error.
  make_digest({.qop = "auth-int"});
  EXPECT_EQ(run(adapter->send(missing, "m.gcode")).error(),
            AdapterError::other("No such file or directory"));

  // Connecting to this port is refused, so status, send and cancel all fail before any HTTP is
  // spoken and must share one kind and one opening text.
  fakes::RefusedPort refused;
  PrusaDiraAdapter nowhere({.base_url = refused.base_url(), .password = "pw"}, client);
  for (const auto& error :
       {run(nowhere.status()).error(), run(nowhere.send(pattern_file(dir.path(), 8), "x")).error(),
        run(nowhere.cancel()).error()}) {
    EXPECT_EQ(error.kind(), Kind::Unreachable);
    EXPECT_TRUE(error.text().starts_with("can't reach the printer: ")) << error.text();
  }
}

// Only the last extension counts, in any letter case. "cube.bgcode" ends in "gcode" but not in
// ".gcode", and "plate.gcode.3mf" ends in ".3mf", so both get the general type.
TEST(PrusaDiraUpload, TheMediaTypeFollowsTheExtension) {
  EXPECT_EQ(upload_content_type("cube.gcode"), "text/x.gcode");
  EXPECT_EQ(upload_content_type("CUBE.GCODE"), "text/x.gcode");
  EXPECT_EQ(upload_content_type("cube.bgcode"), "application/octet-stream");
  EXPECT_EQ(upload_content_type("plate.gcode.3mf"), "application/octet-stream");
}

TEST(PrusaDiraUpload, TheStorageToTakeIsOneListedAsAvailableAndWritable) {
  const auto answer = nlohmann::json::parse(R"({"storage_list":[
      {"type":"USB","path":"/usb","read_only":false,"available":true},
      {"type":"SDCARD","path":"/sdcard","read_only":true,"available":true},
      {"type":"LOCAL","path":"/local/","read_only":false,"available":false},
      {"type":"LOCAL","path":"/other","read_only":false},
      {"path":7}]})");
  // The second argument names the storage to pass over. With "usb" out, the SD card is read-only
  // and "/local/" is not available, so "/other" is taken: a missing "available" does not rule it
  // out. The name comes back without its slash.
  EXPECT_EQ(writable_storage(answer, "usb"), "other");
  // Nothing is passed over here, so the first usable entry in list order wins.
  EXPECT_EQ(writable_storage(answer, "nothing"), "usb");
  EXPECT_EQ(writable_storage(nlohmann::json::parse(R"({"storage_list":[]})"), "usb"), std::nullopt);
  EXPECT_EQ(writable_storage(nlohmann::json::parse("[]"), "usb"), std::nullopt);
}

TEST_F(PrusaDira, APrinterWithoutUsbStoragePrintsFromTheStorageItOffers) {
  // PrusaDira driving an older printer on its own: no USB drive, its local storage instead, and
  // a G-code file taken only as "text/x.gcode".
  printer = std::make_unique<fakes::FakePrusaDira>(fakes::standalone_prusadira({.api_key = "k"}));
  // The factory outlives the adapters made from it. Each send below uses a new adapter, so the
  // storage that worked has to be remembered on the factory's side.
  PrinterAdapterFactory factory(client, nullptr);
  const PrinterConfig config{.id = "mk3",
                             .kind = PrinterKind::Prusalink,
                             .name = "MK3S",
                             .host = "127.0.0.1",
                             .port = static_cast<std::uint16_t>(printer->server().port())};
  const Credentials key{.api_key = "k"};
  // The file is 8 MiB so that the printer can refuse the first upload from its head while the body
  // is still on its way.
  const std::uint64_t size = 8u << 20;
  const auto file = pattern_file(dir.path(), size);

  const auto sent = run(factory.make_adapter(config, key)->send(file, "cube.gcode"));
  ASSERT_TRUE(sent) << sent.error().text();
  // The refusal of "usb" makes the adapter ask for the storage list and send the file again to
  // "local". There is no status probe in front because a key is used.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"PUT /api/v1/files/usb/cube.gcode", "GET /api/v1/storage",
                                      "PUT /api/v1/files/local/cube.gcode"}));
  const auto requests = printer->requests();
  EXPECT_TRUE(requests[0].answered_early);
  EXPECT_EQ(requests[2].header("Content-Type"), "text/x.gcode");
  const auto stored = printer->file("cube.gcode");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->storage, "local");
  EXPECT_EQ(stored->sha256, fakes::pattern_sha256(size));
  EXPECT_EQ(printer->state(), "PRINTING");

  // The next adapter for the printer goes where the printer took the file.
  printer->set_state("IDLE");
  printer->server().clear_requests();
  ASSERT_TRUE(run(factory.make_adapter(config, key)->send(file, "cube.gcode")));
  // One request: the second upload starts with "local" and needs neither the refused attempt nor
  // the storage list.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"PUT /api/v1/files/local/cube.gcode"}));

  // The printer's own answer to a G-code file sent as anything else.
  printer->set_state("IDLE");
  httplib::Client http("127.0.0.1", printer->server().port());
  EXPECT_EQ(http.Put("/api/v1/files/local/x.gcode", {{"X-Api-Key", "k"}}, "G28",
                     "application/octet-stream")
                ->status,
            500);
}

// The client may see its write fail before it has read the answer. The 401 has to win over that
// write error, or a wrong key would be reported as a connection problem.
TEST_F(PrusaDira, AnUploadRefusedBeforeItsBodyIsReadIsClassifiedByTheAnswer) {
  // The printer answers 401 from the head and drops the connection under the file going out;
  // many uploads, so that the moments the client writes into the closed connection come up.
  make({.api_key = "right"}, {.api_key = "wrong"});
  const auto file = pattern_file(dir.path(), 16u << 20);
  for (int i = 0; i < 40; ++i) {
    const auto sent = run(adapter->send(file, "big.gcode"));
    ASSERT_FALSE(sent);
    ASSERT_EQ(sent.error(), AdapterError::auth()) << "upload " << i << ": " << sent.error().text();
  }
}

// Both states make the printer refuse the upload, but only the running print may be reported as
// busy. A printer in ERROR gets a text of its own.
TEST_F(PrusaDira, OnlyAPrintingPrinterIsBusy) {
  make({.api_key = "k"}, {.api_key = "k"});
  const auto file = pattern_file(dir.path(), 64);
  printer->set_state("ERROR");
  EXPECT_EQ(run(adapter->send(file, "a.gcode")).error(),
            AdapterError::other("the printer reports an error"));
  printer->start_print(9);
  EXPECT_EQ(run(adapter->send(file, "a.gcode")).error(), AdapterError::busy());
}

// The password may well be right here, so the error must not be of the Auth kind. Status and
// upload give the same text, which names the algorithm.
TEST_F(PrusaDira, ADigestAlgorithmWeDoNotSpeakIsNoRefusedPassword) {
  make_digest({.algorithm = "SHA3-256"});
  const AdapterError want = AdapterError::other(
      "the printer asks for the Digest algorithm SHA3-256, which Tillerform Dira doesn't speak");
  EXPECT_EQ(run(adapter->status()).error(), want);
  EXPECT_EQ(run(adapter->send(pattern_file(dir.path(), 64), "a.gcode")).error(), want);
}

// Follows the remembered id through its life: none yet, filled by a status, kept after the cancel,
// and outdated once another print runs.
TEST_F(PrusaDira, CancelUsesTheRememberedJob) {
  make_digest();
  // Nothing ever named a job: the status is asked, and no DELETE goes out.
  EXPECT_EQ(run(adapter->cancel()).error(), AdapterError::http("no print to cancel"));
  // The loop allows one or two requests, with or without the Digest answer, as long as none of
  // them is a DELETE.
  for (const auto& line : request_lines()) EXPECT_TRUE(line.starts_with("GET /api/v1/status"));

  // Without a remembered id the status fills it first.
  printer->start_print(17);
  ASSERT_TRUE(run(adapter->cancel()));
  // Only the last request is compared, because the status that found job 17 came before it.
  EXPECT_EQ(request_lines().back(), "DELETE /api/v1/job/17 +auth");
  EXPECT_EQ(printer->state(), "STOPPED");

  // The id stays; the printer now refuses it as nothing prints, then as not its job.
  printer->server().clear_requests();
  EXPECT_EQ(run(adapter->cancel()).error().kind(), Kind::Busy);
  // Job 18 is now printing, but the adapter still asks to delete 17 and gets a 404. Reusing the
  // old id this way cannot stop a print that the adapter has not seen.
  printer->start_print(18);
  EXPECT_EQ(run(adapter->cancel()).error().text(), "PrusaDira answered 404: Not Found");
  for (const auto& line : request_lines()) EXPECT_TRUE(line.starts_with("DELETE /api/v1/job/17"));
  EXPECT_EQ(adapter->job_id(), 17u);
}

// One cancel and five status calls share a single adapter. The cancel may find the id stored by
// another thread or has to ask for it itself; both ways must work.
TEST_F(PrusaDira, SharedByManyTasksAtOnce) {
  make_digest();
  printer->start_print(5);
  // Each thread's task runs on a strand of its own, so the calls truly overlap.
  std::atomic<int> succeeded = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is copied, because the loop changes it while the threads are starting.
    threads.emplace_back([&, i] {
      const bool ok =
          i == 0 ? run(adapter->cancel()).has_value() : run(adapter->status()).has_value();
      succeeded += ok ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, 6);
  // The order of the calls does not matter: job 5 is the only one ever started, and an answer
  // without a job leaves the id alone.
  EXPECT_EQ(adapter->job_id(), 5u);
  EXPECT_EQ(printer->state(), "STOPPED");
}

TEST(PrusaDiraFake, BehavesAsAPrinter) {
  fakes::FakePrusaDira printer({.api_key = "k"});
  httplib::Client http("127.0.0.1", printer.server().port());
  const httplib::Headers key = {{"X-Api-Key", "k"}};
  const httplib::Headers print = {{"X-Api-Key", "k"}, {"Print-After-Upload", "?1"}};

  EXPECT_EQ(http.Put("/api/v1/files/usb/a.gcode", "G28", "text/plain")->status, 401);
  // A chunked upload has no length: refused.
  auto chunked = http.Put(
      "/api/v1/files/usb/a.gcode", key,
      [](size_t, httplib::DataSink& sink) {
        sink.write("G28", 3);
        sink.done();
        return true;
      },
      "application/octet-stream");
  EXPECT_EQ(chunked->status, 411);
  auto created = http.Put("/api/v1/files/usb/a.gcode", key, "G28", "application/octet-stream");
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "");
  // Without an Overwrite header an existing name is refused. The stored size stays 3, the length
  // of "G28", where "G1" would have made it 2.
  EXPECT_EQ(http.Put("/api/v1/files/usb/a.gcode", print, "G1", "text/plain")->status, 409);
  EXPECT_EQ(printer.file("a.gcode")->size, 3u);

  // No print is running yet, so the answer is 409. Further down, while a job runs, a wrong id
  // gives 404 instead; the cancel test depends on this difference.
  EXPECT_EQ(http.Delete("/api/v1/job/1", key)->status, 409);
  EXPECT_EQ(http.Put("/api/v1/files/usb/b.gcode", print, "G1", "text/plain")->status, 201);
  const auto job = printer.current_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(nlohmann::json::parse(http.Get("/api/v1/status", key)->body)["job"]["id"], *job);
  // Busy printing: a second print is refused, its file kept.
  EXPECT_EQ(http.Put("/api/v1/files/usb/c.gcode", print, "G1", "text/plain")->status, 409);
  EXPECT_TRUE(printer.file("c.gcode"));
  EXPECT_EQ(http.Delete("/api/v1/job/" + std::to_string(*job + 1), key)->status, 404);
  EXPECT_EQ(http.Delete("/api/v1/job/" + std::to_string(*job), key)->status, 204);
  EXPECT_EQ(printer.state(), "STOPPED");

  // A Digest nonce that ran out is refused with a fresh challenge marked stale.
  fakes::FakePrusaDira digest({.password = "pw"});
  PrusaDiraAdapter adapter({.base_url = digest.base_url(), .password = "pw"},
                           *http::HttpClient::create({.user_agent = "test"}));
  platform::Runtime rt;
  // This successful status is needed for its second request, whose Authorization header is
  // replayed below.
  ASSERT_TRUE(rt.block_on(adapter.status()));
  digest.expire_nonces();
  const auto replay = *digest.requests().back().header("Authorization");
  httplib::Client again("127.0.0.1", digest.server().port());
  // A plain client sends the old header, since the adapter would answer the fresh challenge by
  // itself and hide the 401.
  auto stale = again.Get("/api/v1/status", {{"Authorization", replay}});
  EXPECT_EQ(stale->status, 401);
  // In Digest, stale=true says that only the nonce was too old, so a client may try again with the
  // same password.
  EXPECT_NE(stale->get_header_value("WWW-Authenticate").find("stale=true"), std::string::npos);
}

// Here the hashes are verified by a server with its own Digest code, so a mistake made alike in
// the adapter and the fake would still come out.
TEST(PrusaDiraRealServer, StatusBehindLighttpdDigest) {
  // lighttpd offers SHA-256 first and MD5 second; the first challenge is the one answered.
  auto server = harness::Lighttpd::start({
      .password = "s3cret",
      .protected_paths = {{"/api/", "SHA-256|MD5"}},
      .files = {{"api/v1/status", R"({"printer":{"state":"PRINTING"},"job":{"id":3}})"}},
  });
  ASSERT_TRUE(server) << server.error();
  platform::Runtime rt;
  auto client = *http::HttpClient::create({.user_agent = "test"});
  PrusaDiraAdapter adapter(
      {.base_url = (*server)->base_url(), .username = "maker", .password = "s3cret"}, client);
  const auto status = rt.block_on(adapter.status());
  ASSERT_TRUE(status) << status.error().text() << "\n" << (*server)->log();
  EXPECT_EQ(status->state, PrinterState::Printing);
  EXPECT_EQ(adapter.job_id(), 3u);
}

TEST(PrusaDiraFactory, MakesThePrusaDiraAdapter) {
  PrinterAdapterFactory factory(*http::HttpClient::create({.user_agent = "test"}), nullptr);
  const auto adapter =
      factory.make_adapter({.id = "p", .kind = PrinterKind::Prusalink, .name = "P"}, std::nullopt);
  // The cast gives null for another adapter type, so this checks the choice made from the kind,
  // here with no credentials at all.
  EXPECT_TRUE(std::dynamic_pointer_cast<PrusaDiraAdapter>(adapter));
  EXPECT_TRUE(adapter->can_cancel());
}

}  // namespace
}  // namespace dira::core
