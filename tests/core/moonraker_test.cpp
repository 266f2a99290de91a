/*
 * Checks how the Moonraker adapter turns answers into statuses and errors, and which requests it
 * sends. The status table calls `moonraker_status` on plain JSON with no network; the other tests
 * run whole calls over HTTP against a fake printer, or against a port or raw server that breaks
 * the connection. The fixture builds an adapter per call and blocks until its task is done, so a
 * test sets the fake, makes the call, then reads the result and the recorded requests. Those
 * records show the order that `send` keeps: it asks for the status first and uploads only if that
 * allows it.
 */
#include "dira-core/src/adapters/moonraker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>

#include "dira-core/src/adapters/factory.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/harness/kit.hpp"

namespace dira::core {
namespace {

using namespace std::chrono_literals;
using fakes::FakeMoonraker;
using fakes::KlipperPrint;
using fakes::KlippyState;
using fakes::MoonrakerCall;
using Kind = AdapterError::Kind;

// Puts the objects into the envelope Moonraker wraps around its answers. The text is joined, not
// built as JSON, so `objects` must be valid JSON by itself; `null` is allowed and stands for a
// status without objects.
PrinterStatus status_of(const std::string& objects) {
  return moonraker_status(
      nlohmann::json::parse(R"({"result":{"eventtime":1.5,"status":)" + objects + "}}"));
}

// The webhooks state is judged first: a Klipper that is starting or shut down decides the status
// even when the print objects say "printing" or "complete". Only a ready Klipper, or an answer
// without webhooks, lets the print state count.
TEST(MoonrakerStatus, KlipperStatesMapToPrinterStatuses) {
  // Where a time left that does not fit ends up. A duration of 1e300 at half progress leaves
  // another 1e300 seconds, far beyond 64 bits, and must stop at the largest value instead of being
  // converted.
  constexpr auto kForever = std::numeric_limits<std::uint64_t>::max();
  using S = PrinterState;
  // The time left is the duration times (1 - progress) / progress: 600 s at 0.5 leave 600. It is
  // given only for progress above 0.01 and a duration above 0. Clamping comes first, so 1.3
  // becomes 1.0 and leaves 0 s, while -0.2 becomes 0.0 and leaves no time at all.
  struct Case {
    const char* name;
    std::string objects;
    // Compared as a whole, so a field that is not written here must be absent from the result.
    // That is how the table shows that standby drops the progress and that an empty file name is
    // not passed on.
    PrinterStatus want;
  } cases[] = {
      {"starting, whatever the print says",
       R"({"webhooks":{"state":"startup","state_message":"x"},
           "print_stats":{"state":"printing","filename":"a.gcode"}})",
       {.state = S::Offline, .message = "Klipper is starting"}},
      {"shut down with a reason",
       R"({"webhooks":{"state":"shutdown","state_message":"MCU lost"},
           "print_stats":{"state":"complete","filename":"a.gcode"}})",
       {.state = S::Error, .message = "MCU lost"}},
      {"shut down without a text reason",
       R"({"webhooks":{"state":"shutdown","state_message":7}})",
       {.state = S::Error}},
      {"host error keeps an empty reason",
       R"({"webhooks":{"state":"error","state_message":""}})",
       {.state = S::Error, .message = ""}},
      {"no webhooks counts as ready",
       R"({"print_stats":{"state":"printing","filename":"cube.gcode","print_duration":600},
           "virtual_sdcard":{"progress":0.5}})",
       {.state = S::Printing, .progress = 0.5, .time_left = 600, .job_name = "cube.gcode"}},
      {"progress at 0.01 gives no time left",
       R"({"print_stats":{"state":"printing","print_duration":600},
           "virtual_sdcard":{"progress":0.01}})",
       {.state = S::Printing, .progress = 0.01}},
      {"no duration gives no time left",
       R"({"print_stats":{"state":"printing","print_duration":0},
           "virtual_sdcard":{"progress":0.5}})",
       {.state = S::Printing, .progress = 0.5}},
      {"paused, integer progress taken as it is",
       R"({"webhooks":{"state":"ready"},"print_stats":{"state":"paused","print_duration":100},
           "virtual_sdcard":{"progress":1}})",
       {.state = S::Paused, .progress = 1.0, .time_left = 0}},
      // The window and the service take a share of the print from 0 to 1.
      {"progress over 1 is clamped",
       R"({"print_stats":{"state":"printing","print_duration":90},
           "virtual_sdcard":{"progress":1.3}})",
       {.state = S::Printing, .progress = 1.0, .time_left = 0}},
      {"negative progress is clamped",
       R"({"print_stats":{"state":"paused","print_duration":90},
           "virtual_sdcard":{"progress":-0.2}})",
       {.state = S::Paused, .progress = 0.0}},
      {"a time left too big for the field",
       R"({"print_stats":{"state":"printing","print_duration":1e300},
           "virtual_sdcard":{"progress":0.5}})",
       {.state = S::Printing, .progress = 0.5, .time_left = kForever}},
      {"complete keeps the progress",
       R"({"print_stats":{"state":"complete","filename":"a.gcode","print_duration":600},
           "virtual_sdcard":{"progress":1.0}})",
       {.state = S::Finished,
        .progress = 1.0,
        .job_name = "a.gcode",
        .outcome = PrintOutcome::Finished}},
      {"print error",
       R"({"print_stats":{"state":"error","message":"Heater extruder not heating"},
           "virtual_sdcard":{"progress":0.3}})",
       {.state = S::Error,
        .message = "Heater extruder not heating",
        .outcome = PrintOutcome::Error}},
      {"cancelled",
       R"({"print_stats":{"state":"cancelled","filename":"a.gcode"}})",
       {.state = S::Idle, .job_name = "a.gcode", .outcome = PrintOutcome::Stopped}},
      {"standby keeps only the name and message",
       R"({"print_stats":{"state":"standby","filename":"a.gcode","message":"hi",
           "print_duration":5},"virtual_sdcard":{"progress":0.5}})",
       {.state = S::Idle, .job_name = "a.gcode", .message = "hi"}},
      {"empty name and message are absent",
       R"({"print_stats":{"state":"printing","filename":"","message":""}})",
       {.state = S::Printing}},
      {"members of the wrong type",
       R"({"webhooks":{"state":1},"print_stats":{"state":["printing"],"filename":3},
           "virtual_sdcard":{"progress":"0.5"}})",
       {.state = S::Idle}},
      {"an unknown print state", R"({"print_stats":{"state":"busy"}})", {.state = S::Idle}},
      {"no objects at all", R"(null)", {.state = S::Idle}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.objects), c.want) << c.name;
  }
  // An answer without the "result" envelope must not fail; with nothing in it, it reads as idle.
  EXPECT_EQ(moonraker_status(nlohmann::json::parse(R"({"status":{}})")),
            PrinterStatus{.state = S::Idle});
}

class ScratchFile {
 public:
  // A file of `size` bytes of the fakes' pattern, whose digest the fake's count can be held to.
  explicit ScratchFile(std::uint64_t size) : path_(dir_.path() / "job.gcode") {
    // Closed at the end of the constructor, so the bytes are on their way to the file system
    // before a test opens the path.
    std::ofstream out(path_, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // `done` is also the offset into the pattern, which makes it run on across chunks. A size of
    // 1000 takes one short round, 24 MiB take 24 full ones, and 0 leaves an empty file.
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
      fakes::fill_pattern(done, chunk.data(), n);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Lets a test name a file that does not exist in a directory that does.
  [[nodiscard]] std::filesystem::path dir() const { return dir_.path(); }

 private:
  // Has to stay above `path_`, which is initialised from it; members are initialised in the order
  // they are declared.
  dira::testing::TempDir dir_;
  std::filesystem::path path_;
};

class Moonraker : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the client whose tasks ran on it.
  platform::Runtime rt;
  FakeMoonraker printer;
  std::shared_ptr<http::HttpClient> client =
      *http::HttpClient::create({.user_agent = "Tillerform-Dira/0.1.2", .connect_timeout = 5s});

  // An empty `base` means the fake's own address. Tests of broken connections pass another one.
  [[nodiscard]] MoonrakerAdapter adapter(std::optional<std::string> key = std::nullopt,
                                         std::string base = {}) const {
    return MoonrakerAdapter(base.empty() ? printer.base_url() : base, std::move(key), client);
  }
  // Takes the adapter by value, so that it stays alive in the parameter until the blocked task has
  // finished.
  std::expected<PrinterStatus, AdapterError> status(MoonrakerAdapter a) {
    return rt.block_on(a.status());
  }
  std::expected<bool, AdapterError> send(MoonrakerAdapter a, std::filesystem::path file,
                                         std::string name) {
    return rt.block_on(a.send(std::move(file), std::move(name)));
  }
  std::expected<void, AdapterError> cancel(MoonrakerAdapter a) { return rt.block_on(a.cancel()); }
};

TEST_F(Moonraker, StatusIsOneObjectQuery) {
  // 300 s for the first quarter leave 300 * 0.75 / 0.25 = 900 s, the time left expected below.
  printer.set_print(
      {.state = "printing", .filename = "cube.gcode", .print_duration = 300, .progress = 0.25});
  EXPECT_EQ(status(adapter()), (PrinterStatus{.state = PrinterState::Printing,
                                              .progress = 0.25,
                                              .time_left = 900,
                                              .job_name = "cube.gcode"}));
  printer.set_klippy(KlippyState::kShutdown, "Emergency stop");
  // The fake still holds the print set above, yet neither progress nor job name may show: a
  // shutdown replaces the whole status.
  EXPECT_EQ(status(adapter()),
            (PrinterStatus{.state = PrinterState::Error, .message = "Emergency stop"}));

  const auto sent = printer.requests_to(MoonrakerCall::kObjectsQuery);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  // The three objects are asked for without a field list, in this order and in one request per
  // status.
  EXPECT_EQ(sent[0].target, "/printer/objects/query?print_stats&virtual_sdcard&webhooks");
  // Without a key the header is left out, not sent empty.
  EXPECT_FALSE(sent[0].header("X-Api-Key").has_value());
}

TEST_F(Moonraker, TheKeyGoesWithEveryRequest) {
  printer.require_api_key("moon-key");
  ScratchFile file(1000);
  EXPECT_EQ(status(adapter("moon-key"))->state, PrinterState::Idle);
  EXPECT_EQ(send(adapter("moon-key"), file.path(), "a.gcode"), true);
  EXPECT_TRUE(cancel(adapter("moon-key")).has_value());
  // Covers the status, the status query inside `send`, the upload and the cancel. It has to come
  // before the calls below, which are recorded with a wrong key or none.
  for (const auto& request : printer.server().requests()) {
    EXPECT_EQ(request.header("X-Api-Key"), "moon-key") << request.path;
  }
  EXPECT_EQ(status(adapter("wrong")).error().kind(), Kind::Auth);
  EXPECT_EQ(status(adapter()).error().kind(), Kind::Auth);
}

TEST_F(Moonraker, SendStreamsTheWholeFileAndStartsThePrint) {
  // Spans many chunks, so an upload that sends only its first buffer would show in the size and
  // the digest.
  constexpr std::uint64_t kSize = 24ull << 20;
  ScratchFile file(kSize);
  ASSERT_EQ(send(adapter(), file.path(), "Cube 1 & co.gcode"), true);

  const auto sent = printer.server().requests();
  // The status query and the upload, and nothing more: the print is started by a form field, not
  // by a third request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/printer/objects/query");
  const auto& upload = sent[1];
  EXPECT_EQ(upload.path, "/server/files/upload");
  EXPECT_TRUE(upload.body_complete);
  // The length is known before the body starts, so the upload is not sent in chunked encoding,
  // although the file is streamed.
  EXPECT_TRUE(upload.header("Content-Length").has_value());
  EXPECT_FALSE(upload.header("Transfer-Encoding").has_value());
  ASSERT_EQ(upload.parts.size(), 3u);
  EXPECT_EQ(upload.parts[0].name, "root");
  // The fake records parts by their digest, so a short field is compared through the hash of the
  // value it should have.
  EXPECT_EQ(upload.parts[0].sha256, fakes::sha256_hex("gcodes"));
  EXPECT_EQ(upload.parts[1].name, "print");
  EXPECT_EQ(upload.parts[1].sha256, fakes::sha256_hex("true"));
  EXPECT_EQ(upload.parts[2].name, "file");
  EXPECT_EQ(upload.parts[2].filename, "Cube 1 & co.gcode");
  EXPECT_EQ(upload.parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(upload.parts[2].size, kSize);
  // The size alone would miss swapped or repeated chunks; the digest of the pattern does not.
  EXPECT_EQ(upload.parts[2].sha256, fakes::pattern_sha256(kSize));

  ASSERT_EQ(printer.files().size(), 1u);
  EXPECT_EQ(printer.files()[0].root, "gcodes");
  EXPECT_EQ(printer.print().state, "printing");
  // The name has a space and an ampersand, which must arrive unchanged and not be escaped or cut.
  EXPECT_EQ(printer.print().filename, "Cube 1 & co.gcode");
}

// A paused print occupies the printer as much as a running one. The refusal comes from the status
// query, so no byte of the file is sent.
TEST_F(Moonraker, ABusyPrinterGetsNoUpload) {
  ScratchFile file(100);
  for (const char* state : {"printing", "paused"}) {
    printer.set_print({.state = state, .filename = "other.gcode"});
    EXPECT_EQ(send(adapter(), file.path(), "a.gcode").error().kind(), Kind::Busy) << state;
  }
  EXPECT_EQ(printer.count(MoonrakerCall::kUpload), 0u);
}

TEST_F(Moonraker, AnUploadCountsOnlyWhenThePrintStartedOrQueued) {
  ScratchFile file(100);
  // The flags are read inside "result" if there is one, otherwise at the top level. The fourth
  // answer shows both rules: the text "true" in "result" is no boolean, and the true next to it is
  // not looked at.
  struct Case {
    const char* answer;
    bool started;
  } cases[] = {
      {R"({"result":{"print_started":false,"print_queued":true}})", true},
      {R"({"print_started":true,"print_queued":false})", true},
      {R"({"item":{},"print_started":false,"print_queued":false,"action":"create_file"})", false},
      {R"({"result":{"print_started":"true"},"print_started":true})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // Forces the upload's answer only; the status query before it still gets the fake's own and
    // lets the upload go ahead. The 201 is a success, so the body alone decides.
    printer.force(MoonrakerCall::kUpload, fakes::reply_json(201, c.answer));
    const auto sent = send(adapter(), file.path(), "a.gcode");
    if (c.started) {
      EXPECT_EQ(sent, true) << c.answer;
    } else {
      EXPECT_EQ(sent.error().kind(), Kind::Busy) << c.answer;
    }
  }
}

TEST_F(Moonraker, AKlipperThatIsNotReadyGetsNoUploadAndGivesItsState) {
  // Moonraker would keep the file and print nothing, which used to read as a busy printer.
  ScratchFile file(100);
  // Without a `message` the fake gives its own reason, which is appended after a colon. An empty
  // reason leaves out the colon as well, and a starting Klipper gets the short text alone.
  struct Case {
    KlippyState state;
    std::optional<std::string> message;
    std::string text;
  } cases[] = {
      {KlippyState::kShutdown, std::nullopt,
       "Klipper is shut down: Lost communication with MCU 'mcu'"},
      {KlippyState::kError, std::nullopt, "Klipper reports an error: mcu 'mcu': Unable to connect"},
      {KlippyState::kShutdown, "", "Klipper is shut down"},
      {KlippyState::kStartup, std::nullopt, "Klipper is starting"},
  };
  for (const auto& c : cases) {
    printer.set_klippy(c.state, c.message);
    // Compares kind and text together, so a busy error would fail here whatever it said.
    EXPECT_EQ(send(adapter(), file.path(), "a.gcode").error(), AdapterError::other(c.text));
  }
  EXPECT_EQ(printer.count(MoonrakerCall::kUpload), 0u);
  EXPECT_TRUE(printer.files().empty());
}

TEST_F(Moonraker, CancelStopsThePrintAndIsFineWhenIdle) {
  printer.set_print({.state = "printing", .filename = "a.gcode"});
  // The first call stops a running print, and the second meets one that is already cancelled. Both
  // succeed.
  EXPECT_TRUE(cancel(adapter()).has_value());
  EXPECT_EQ(printer.print().state, "cancelled");
  EXPECT_TRUE(cancel(adapter()).has_value());
  const auto sent = printer.requests_to(MoonrakerCall::kCancel);
  // The adapter does not look at the state before cancelling: the second call went out too, and
  // its success is Moonraker's answer.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body_size, 0u);

  printer.set_klippy(KlippyState::kDisconnected);
  // The text after the status code is the message from Moonraker's JSON error, not the whole body.
  EXPECT_EQ(cancel(adapter()).error(),
            AdapterError::http("Moonraker answered 503: Klippy Disconnected"));
}

TEST_F(Moonraker, FailuresAreClassified) {
  // Longer than the 200 characters kept of a plain body. The table expects it cut there, but whole
  // when it comes as the message of a JSON error.
  const std::string long_body(250, 'x');
  struct Case {
    fakes::Handler answer;
    // 401 and 403 become an auth error whatever the body says. A 409 stays an ordinary HTTP error
    // here, unlike in the OctoPrint adapter, where it means busy.
    AdapterError want;
  } cases[] = {
      {fakes::reply_json(401, R"({"error":{"code":401,"message":"Unauthorized"}})"),
       AdapterError::auth()},
      {fakes::reply_text(403, "Forbidden"), AdapterError::auth()},
      {fakes::reply_text(500, long_body),
       AdapterError::http("Moonraker answered 500: " + long_body.substr(0, 200))},
      {fakes::reply_json(400, R"({"error":{"code":400,"message":")" + long_body + R"("}})"),
       AdapterError::http("Moonraker answered 400: " + long_body)},
      {fakes::reply_text(409, "conflict"), AdapterError::http("Moonraker answered 409: conflict")},
  };
  ScratchFile file(100);
  for (const auto& c : cases) {
    // `send` asks this same question first, so one forced answer makes both calls fail with the
    // same error.
    printer.force(MoonrakerCall::kObjectsQuery, c.answer);
    EXPECT_EQ(status(adapter()).error(), c.want) << c.want.text();
    const auto sent = send(adapter(), file.path(), "a.gcode");
    EXPECT_EQ(sent.error(), c.want) << c.want.text();
    // The status is asked before the upload: nothing of the file went out.
    EXPECT_TRUE(sent.error().before_upload()) << c.want.text();
    printer.force(MoonrakerCall::kCancel, c.answer);
    EXPECT_EQ(cancel(adapter()).error(), c.want) << c.want.text();
  }
  EXPECT_EQ(printer.count(MoonrakerCall::kUpload), 0u);

  // A success that cannot be parsed is no HTTP error, so it lands in the general kind.
  printer.force(MoonrakerCall::kObjectsQuery, fakes::reply_text(200, "<html>"));
  EXPECT_EQ(status(adapter()).error().kind(), Kind::Other);
  // A null handler lifts the forced answer, and the fake replies from its own state again.
  printer.force(MoonrakerCall::kObjectsQuery, nullptr);
  printer.set_klippy(KlippyState::kDisconnected);
  EXPECT_EQ(status(adapter()).error().text(), "Moonraker answered 503: Klippy Disconnected");
}

TEST_F(Moonraker, AnUploadFailsOnItsOwnTerms) {
  ScratchFile file(100);
  // The status query passes, so this error can only come from the upload itself.
  printer.force(MoonrakerCall::kUpload, fakes::reply_text(500, "disk full"));
  EXPECT_EQ(send(adapter(), file.path(), "a.gcode").error(),
            AdapterError::http("Moonraker answered 500: disk full"));

  // Only the file is absent, not its directory. The user gets the system's own words for it.
  const auto missing = send(adapter(), file.dir() / "gone.gcode", "gone.gcode");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Other);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST_F(Moonraker, ARefusedConnectionIsUnreachable) {
  fakes::RefusedPort refused;
  ScratchFile file(100);
  // Builds a fresh adapter for each call, since the fixture's helpers take theirs by value.
  const auto a = [&] { return adapter(std::nullopt, refused.base_url()); };
  for (const auto& e :
       {status(a()).error(), send(a(), file.path(), "a.gcode").error(), cancel(a()).error()}) {
    EXPECT_EQ(e.kind(), Kind::Unreachable);
    EXPECT_TRUE(e.text().starts_with("can't reach the printer: ")) << e.text();
  }
  // The connection never came about, so the caller can tell that the printer got nothing of the
  // job.
  EXPECT_TRUE(send(a(), file.path(), "a.gcode").error().before_upload());
  // A printer that drops the connection under a call reads as one that cannot be reached.
  fakes::RawServer dropping(fakes::RawServer::reset_after_head());
  const auto dropped = status(adapter(std::nullopt, dropping.base_url()));
  EXPECT_EQ(dropped.error().kind(), Kind::Unreachable) << dropped.error().text();
}

// The monitor, the runner and discovery lean on the fake too: what they see must be Moonraker's.
TEST_F(Moonraker, TheFakeAnswersAsMoonrakerDoes) {
  auto get = [this](std::string path) {
    // This coroutine captures nothing and takes what it needs as parameters, which are kept in its
    // frame. Captured values would depend on the closure being alive whenever it resumes.
    auto run = [](std::shared_ptr<http::HttpClient> c,
                  std::string url) -> Task<std::pair<int, nlohmann::json>> {
      auto response = co_await c->send(http::Request::get(std::move(url)));
      auto body = co_await response->bytes();
      co_return std::pair{response->status(), nlohmann::json::parse(*body)};
    };
    return rt.block_on(run(client, printer.base_url() + path));
  };
  auto [status, info] = get("/server/info");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(info["result"]["klippy_state"], "ready");
  EXPECT_EQ(info["result"]["klippy_connected"], true);

  printer.set_print({.state = "printing", .filename = "a.gcode", .progress = 0.5});
  // The field list narrows `print_stats` to two members, and an object the fake does not have is
  // left out instead of failing the query.
  auto [_, picked] = get("/printer/objects/query?print_stats=state,filename&toolhead");
  EXPECT_EQ(picked["result"]["status"],
            nlohmann::json::parse(R"({"print_stats":{"state":"printing","filename":"a.gcode"}})"));

  EXPECT_EQ(
      get("/server/nothing"),
      std::pair(404, nlohmann::json::parse(R"({"error":{"code":404,"message":"Not Found"}})")));

  printer.set_klippy(KlippyState::kDisconnected);
  // The server itself still answers while Klipper is gone. Only queries that need Klipper turn
  // into 503.
  EXPECT_EQ(get("/server/info").second["result"]["klippy_connected"], false);
  EXPECT_EQ(get("/printer/objects/query?webhooks").first, 503);
}

TEST_F(Moonraker, TheFactoryMakesItWithTheStoredKey) {
  printer.require_api_key("k");
  PrinterAdapterFactory factory(client, nullptr);
  const PrinterConfig config{.id = "m",
                             .kind = PrinterKind::Moonraker,
                             .name = "Voron",
                             .host = "127.0.0.1",
                             .port = static_cast<std::uint16_t>(printer.port())};
  // The factory has to build the address from host and port and pick the API key out of the
  // credentials. The fake accepts only "k", so a status of idle proves both.
  const auto made = factory.make_adapter(config, Credentials{.api_key = "k", .password = "p"});
  EXPECT_TRUE(made->can_cancel());
  EXPECT_EQ(rt.block_on(made->status())->state, PrinterState::Idle);
  EXPECT_EQ(printer.requests_to(MoonrakerCall::kObjectsQuery).at(0).header("X-Api-Key"), "k");
}

}  // namespace
}  // namespace dira::core
