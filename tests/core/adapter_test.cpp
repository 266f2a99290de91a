/*
 * Checks how the agent talks to its printers, from plain values up to whole adapters. Base
 * addresses, error texts, settings and JSON forms are compared directly; response checkers and
 * adapters run as coroutines that block_on drives to their end against fake servers on this
 * machine. Several tests add a route that a fake already has and count on the newer one answering.
 * The later tests cover redirects, stalled uploads, oversized answers and the reuse of connections
 * by the agent's shared client.
 */
#include "dira-core/src/adapters/adapter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "dira-core/src/adapters/moonraker.hpp"
#include "dira-core/src/adapters/octoprint.hpp"
#include "dira-core/src/adapters/prusalink.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/wake_signal.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/octoprint.hpp"
#include "tests/fakes/prusalink.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/fakes/server.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::core {
namespace {

using namespace std::chrono_literals;

TEST(PrinterBaseUrl, DefaultsBracketsAndPorts) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::uint16_t default_port;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, 80, "http://127.0.0.1"},
      {std::nullopt, std::nullopt, 7125, "http://127.0.0.1:7125"},
      {"voron.local", 80, 7125, "http://voron.local"},
      {"fe80::1", 8080, 80, "http://[fe80::1]:8080"},
      {"[fe80::1]", std::nullopt, 80, "http://[fe80::1]"},
      {"10.0.0.5", 0, 80, "http://10.0.0.5:0"},
  };
  for (const auto& c : cases) {
    PrinterConfig config{
        .id = "p", .kind = PrinterKind::Moonraker, .name = "P", .host = c.host, .port = c.port};
    EXPECT_EQ(printer_base_url(config, c.default_port), c.want);
  }
}

TEST(AdapterErrors, TextsAndClassification) {
  using http::HttpError;
  EXPECT_EQ(AdapterError::auth().text(), "the printer refused the password or API key");
  EXPECT_EQ(AdapterError::busy().text(), "the printer is busy");
  EXPECT_EQ(AdapterError::http("no print to cancel").text(), "no print to cancel");
  struct Case {
    HttpError::Kind kind;
    AdapterError::Kind want;
    // Whether an upload that failed so can have left nothing of the file at the printer.
    bool before_upload;
  } cases[] = {
      {HttpError::Kind::connect, AdapterError::Kind::Unreachable, true},
      {HttpError::Kind::timeout, AdapterError::Kind::Unreachable, true},
      {HttpError::Kind::reset, AdapterError::Kind::Unreachable, false},
      {HttpError::Kind::body, AdapterError::Kind::Other, false},
      {HttpError::Kind::builder, AdapterError::Kind::Other, false},
      {HttpError::Kind::other, AdapterError::Kind::Other, false},
  };
  // The same failure goes through both functions. send_error never claims that nothing was
  // uploaded; upload_error does so for connect and timeout only. A reset also means unreachable,
  // but it can come after part of the file has gone out, so it must not count as "before the
  // upload".
  for (const auto& c : cases) {
    const auto e = send_error(HttpError(c.kind, "curl says so"));
    EXPECT_EQ(e.kind(), c.want);
    // Only the end is compared, since some kinds put words of their own in front, as the "refused"
    // case below shows.
    EXPECT_TRUE(e.text().ends_with("curl says so"));
    EXPECT_FALSE(e.before_upload());
    EXPECT_EQ(upload_error(HttpError(c.kind, "curl says so")).before_upload(), c.before_upload);
  }
  EXPECT_EQ(send_error(HttpError(HttpError::Kind::connect, "refused")).text(),
            "can't reach the printer: refused");
  EXPECT_EQ(file_error("No such file or directory").text(), "No such file or directory");
}

class Answers : public ::testing::Test {
 protected:
  platform::Runtime rt;
  fakes::FakeServer server;
  std::shared_ptr<http::HttpClient> client =
      *http::HttpClient::create({.user_agent = "Tillerform-Dira/0.1.2", .connect_timeout = 5s});

  // Serves the status and body at /a, fetches them with the real client and gives back what
  // `check` makes of the response. Each call registers /a anew, so a test can call this many
  // times.
  template <class Check>
  auto answer(int status, std::string body, Check check) {
    server.on("GET", "/a", fakes::reply_text(status, std::move(body)));
    // The coroutine captures nothing and takes all it needs as parameters: those are copied into
    // its frame, whereas captures would stay in the lambda object. Its return type is worked out
    // from what awaiting `check` yields, so one helper serves checkers with different results.
    auto run =
        [](std::shared_ptr<http::HttpClient> c, std::string url,
           Check check) -> Task<decltype(check(std::declval<http::Response>()).await_resume())> {
      auto response = co_await c->send(http::Request::get(url));
      co_return co_await check(std::move(*response));
    };
    return rt.block_on(run(client, server.base_url() + "/a", check));
  }
};

TEST_F(Answers, ErrorStatusesBecomeTheirErrors) {
  // Both bodies are longer than the 200 characters that an error text quotes. The wide one shows
  // that characters are counted and not bytes: 250 signs are 750 bytes, and the quote keeps 200
  // signs, or 600 bytes. A cut at 200 bytes would fall inside the 67th sign, since 66 signs take
  // 198.
  std::string long_body(250, 'x');
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xE2\x82\xAC";  // three bytes each
  std::string wide_200;
  for (int i = 0; i < 200; ++i) wide_200 += "\xE2\x82\xAC";

  auto prusa = [](http::Response r) { return check_prusalink_response(std::move(r)); };
  auto octo = [](http::Response r) { return check_octoprint_response(std::move(r)); };

  EXPECT_EQ(answer(500, long_body, prusa).error().text(),
            "PrusaDira answered 500: " + long_body.substr(0, 200));
  EXPECT_EQ(answer(500, wide, prusa).error().text(), "PrusaDira answered 500: " + wide_200);
  // 409 has a meaning of its own for this printer and gives Busy without quoting the body;
  // Moonraker's 409 in the next test stays a plain Http error.
  EXPECT_EQ(answer(409, "busy", prusa).error().kind(), AdapterError::Kind::Busy);
  EXPECT_EQ(answer(403, "", octo).error().kind(), AdapterError::Kind::Auth);
  EXPECT_EQ(answer(401, "", prusa).error().kind(), AdapterError::Kind::Auth);
  EXPECT_EQ(answer(404, "nope", octo).error().text(), "OctoPrint answered 404: nope");
  EXPECT_TRUE(answer(204, "", octo).has_value());
}

TEST_F(Answers, MoonrakerExplainsItselfAndHasNoBusyStatus) {
  auto moon = [](http::Response r) { return read_moonraker_response(std::move(r)); };
  // Longer than the 200 characters quoted from a raw body, yet expected whole: a message taken out
  // of Moonraker's own error object is not cut.
  const std::string message(300, 'm');
  EXPECT_EQ(
      answer(400, R"({"error":{"code":400,"message":")" + message + R"("}})", moon).error().text(),
      "Moonraker answered 400: " + message);
  const auto conflict = answer(409, "conflict", moon);
  EXPECT_EQ(conflict.error().kind(), AdapterError::Kind::Http);
  EXPECT_EQ(conflict.error().text(), "Moonraker answered 409: conflict");
  // Here "error" is a string and not an object with a message, so the raw body is quoted instead.
  EXPECT_EQ(answer(503, R"({"error":"plain"})", moon).error().text(),
            R"(Moonraker answered 503: {"error":"plain"})");
  // The parsed answer comes back with its outer "result" still in place, so callers have to step
  // into it themselves.
  EXPECT_EQ(answer(200, R"({"result":{"a":1}})", moon).value()["result"]["a"], 1);
  // A success status with an unreadable body is Other and not Http, because the status itself was
  // no error.
  EXPECT_EQ(answer(200, "not json", moon).error().kind(), AdapterError::Kind::Other);
}

TEST_F(Answers, AnUnreachablePrinterIsUnreachable) {
  fakes::RefusedPort refused;
  auto run = [](std::shared_ptr<http::HttpClient> c, std::string url) -> Task<AdapterError> {
    auto response = co_await c->send(http::Request::get(url));
    co_return send_error(response.error());
  };
  const auto e = rt.block_on(run(client, refused.base_url()));
  EXPECT_EQ(e.kind(), AdapterError::Kind::Unreachable);
  EXPECT_TRUE(e.text().starts_with("can't reach the printer: "));
}

// A printer whose status never comes: nothing sets `never_`, so the co_return after the wait is
// not reached. The other methods exist only to make the class complete.
class SilentPrinter : public PrinterAdapter {
 public:
  Task<std::expected<PrinterStatus, AdapterError>> status() override {
    co_await never_.wait();
    co_return PrinterStatus{};
  }
  Task<std::expected<bool, AdapterError>> send(std::filesystem::path, std::string) override {
    co_return true;
  }
  Task<std::expected<void, AdapterError>> cancel() override {
    co_return std::expected<void, AdapterError>{};
  }
  bool can_cancel() const override { return true; }

 private:
  platform::WakeSignal never_;
};

TEST(StatusWithLimit, GivesUpWhenTheLimitPasses) {
  platform::Runtime rt;
  // If the limit did not end the wait, this call would never return, as the adapter has no other
  // way out.
  auto got = rt.block_on(status_with_limit(std::make_shared<SilentPrinter>(), 20ms));
  EXPECT_FALSE(got.has_value());
}

TEST(PrinterStatusEquality, ProgressThatIsNotANumberNeverEquals) {
  // NaN differs from itself, so a status that carries it is unequal even to its own copy. Code
  // that compares statuses to find a change sees one each time. The 0.5 below is the ordinary
  // case.
  PrinterStatus a{.state = PrinterState::Printing, .progress = std::nan("")};
  EXPECT_NE(a, a);
  PrinterStatus b{.state = PrinterState::Printing, .progress = 0.5};
  EXPECT_EQ(b, b);
  EXPECT_EQ(PrinterStatus::offline("Checking").message, "Checking");
}

}  // namespace
}  // namespace dira::core

#include "dira-core/src/adapters/factory.hpp"
#include "dira-core/src/agent_records.hpp"

namespace dira::core {
namespace {

// With no credentials PrusaLink still gets the user name "maker", while given ones replace it.
// OctoPrint and Moonraker take the key alone and drop the user name and password, although `all`
// has them.
TEST(AdapterSettings, EachKindTakesItsOwnCredentials) {
  const Credentials all{.api_key = "k", .username = "u", .password = "p"};
  auto config = [](PrinterKind kind) {
    return PrinterConfig{.id = "p", .kind = kind, .name = "P"};
  };
  EXPECT_EQ(adapter_settings(config(PrinterKind::Prusalink), std::nullopt),
            (AdapterSettings{.base_url = "http://127.0.0.1", .username = "maker"}));
  EXPECT_EQ(adapter_settings(config(PrinterKind::Prusalink), all),
            (AdapterSettings{
                .base_url = "http://127.0.0.1", .username = "u", .api_key = "k", .password = "p"}));
  EXPECT_EQ(adapter_settings(config(PrinterKind::Octoprint), all),
            (AdapterSettings{.base_url = "http://127.0.0.1", .api_key = "k"}));
  EXPECT_EQ(adapter_settings(config(PrinterKind::Moonraker), all),
            (AdapterSettings{.base_url = "http://127.0.0.1:7125", .api_key = "k"}));
  // BambuConnect gets wholly default settings, without even a base address, whatever credentials
  // are stored.
  EXPECT_EQ(adapter_settings(config(PrinterKind::BambuConnect), all), AdapterSettings{});
}

// A Moonraker entry starts offline with "Checking", whereas a BambuConnect entry starts idle. The
// JSON is compared as whole text, so key names, key order and the nulls for absent values are all
// fixed here.
TEST(AgentRecords, CreationValuesAndJsonForms) {
  auto moon = PrinterEntry::created({.id = "m", .kind = PrinterKind::Moonraker, .name = "M"}, {});
  EXPECT_EQ(moon.status, PrinterStatus::offline("Checking"));
  EXPECT_FALSE(moon.reachable_once);
  auto bambu =
      PrinterEntry::created({.id = "b", .kind = PrinterKind::BambuConnect, .name = "B"}, {});
  EXPECT_EQ(bambu.status, PrinterStatus{.state = PrinterState::Idle});

  const auto failed = JobReport::failed("j1", "Couldn't reach Voron.");
  EXPECT_EQ(failed.status, JobStatus::Failed);
  EXPECT_FALSE(failed.progress.has_value());
  EXPECT_EQ(
      to_json(failed).dump(),
      R"({"id":"j1","status":"failed","progress":null,"timeLeftSeconds":null,"error":"Couldn't reach Voron."})");
  auto printing = JobReport::make("j2", JobStatus::Printing);
  // JSON has no NaN, so the progress comes out as null, the same as no progress; the 60 seconds
  // beside it are kept.
  printing.progress = std::nan("");
  printing.time_left_seconds = 60;
  EXPECT_EQ(to_json(printing).dump(),
            R"({"id":"j2","status":"printing","progress":null,"timeLeftSeconds":60,"error":null})");

  const PairingInfo pairing{
      .code = "ABCD", .verification_url = "https://x.test/v", .expires_at_unix = 1700000000};
  EXPECT_EQ(
      to_json(pairing).dump(),
      R"({"code":"ABCD","verificationUrl":"https://x.test/v","qrSvg":"","expiresAtUnix":1700000000})");
}

// The three printers spoken to over HTTP, each against the fake of its kind, with what each
// makes of a hostile or broken server.
class HttpPrinters : public ::testing::Test {
 protected:
  enum class Kind { PrusaDira, OctoPrint, Moonraker };
  struct KindCase {
    Kind kind;
    const char* name;
    const char* upload_method;
    const char* upload_path;
    const char* status_path;
  };
  // The paths are patterns: PrusaLink's upload path ends in the file's name, so ".*" catches any.
  // The tests use these entries to lay a route of their own over the fake's upload or status.
  static constexpr KindCase kKinds[] = {
      {Kind::PrusaDira, "PrusaDira", "PUT", "/api/v1/files/.*", "/api/v1/status"},
      {Kind::OctoPrint, "OctoPrint", "POST", "/api/files/local", "/api/job"},
      {Kind::Moonraker, "Moonraker", "POST", "/server/files/upload", "/printer/objects/query"},
  };
  static constexpr const char* kKey = "k3y";

  // The adapter of `kind` for the printer at `base`, with the key and a short stall limit.
  std::shared_ptr<PrinterAdapter> adapter(Kind kind, const std::string& base) const {
    switch (kind) {
      case Kind::PrusaDira:
        return std::make_shared<PrusaDiraAdapter>(
            AdapterSettings{.base_url = base, .username = "maker", .api_key = kKey}, client,
            nullptr, kStall);
      case Kind::OctoPrint:
        return std::make_shared<OctoPrintAdapter>(base, kKey, client, kStall);
      case Kind::Moonraker:
        return std::make_shared<MoonrakerAdapter>(base, kKey, client, kStall);
    }
    return nullptr;
  }

  // A fake printer of `kind` that takes the key, as the server that routes can be added to.
  struct Fake {
    // Keeps the fake printer alive, since `server` points into it. A shared_ptr<void> still
    // destroys the object by its real type, which lets one struct hold all three fakes.
    std::shared_ptr<void> owner;
    fakes::FakeServer* server;
  };
  static Fake fake(Kind kind) {
    switch (kind) {
      case Kind::PrusaDira: {
        auto printer =
            std::make_shared<fakes::FakePrusaDira>(fakes::PrusaDiraOptions{.api_key = kKey});
        return {printer, &printer->server()};
      }
      case Kind::OctoPrint: {
        auto printer = std::make_shared<fakes::FakeOctoPrint>();
        printer->accept_key(kKey);
        return {printer, &printer->server()};
      }
      case Kind::Moonraker: {
        auto printer = std::make_shared<fakes::FakeMoonraker>();
        printer->require_api_key(kKey);
        return {printer, &printer->server()};
      }
    }
    return {};
  }

  // A job file of `size` bytes.
  std::filesystem::path job_file(std::uint64_t size) const {
    const auto path = dir.path() / ("job-" + std::to_string(size) + ".gcode");
    std::ofstream out(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    // Writes in pieces of 1 MiB, the last one cut to what is left: 1.5 MiB would go out as 1048576
    // and then 524288 bytes. The offset is passed to fill_pattern so that the content follows the
    // position in the file and not in the piece.
    for (std::uint64_t done = 0; done < size; done += piece.size()) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
      fakes::fill_pattern(done, piece.data(), take);
      out.write(piece.data(), static_cast<std::streamsize>(take));
    }
    // The stream is closed as the function returns, so the file is complete before a caller opens
    // it.
    return path;
  }

  // Shows up as "300 ms" in the stall error expected below, so the two change together.
  static constexpr Duration kStall = 300ms;
  dira::testing::TempDir dir;
  platform::Runtime rt;
  std::shared_ptr<http::HttpClient> client =
      *http::HttpClient::create({.user_agent = "Tillerform-Dira/0.1.2", .connect_timeout = 5s});
};

TEST_F(HttpPrinters, ARedirectElsewhereGetsNeitherTheKeyNorTheFile) {
  // A printer, or something in its place, that sends its requests on to another origin.
  fakes::FakeServer elsewhere;
  // Answers success to whatever arrives, so a client that did follow the redirect would not fail
  // by chance; it would be seen in the request count.
  for (const char* method : {"GET", "POST", "PUT"}) {
    elsewhere.on(method, ".*", fakes::reply_json(201, R"({"print_started":true})"),
                 fakes::BodyCapture::kCount);
  }
  const auto away = [&](int status) {
    return fakes::reply_headers(status, {{"Location", elsewhere.base_url() + "/taken"}});
  };
  const std::string refused =
      "refusing to follow a redirect to another origin (" + elsewhere.base_url() + ")";
  const auto file = job_file(1 << 20);
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    const Fake printer = fake(c.kind);
    // 307 tells a client to repeat the same method and body at the new address, so following it
    // would hand over the file as well as the key.
    printer.server->on(c.upload_method, c.upload_path, away(307));
    const auto printer_adapter = adapter(c.kind, printer.server->base_url());
    EXPECT_EQ(rt.block_on(printer_adapter->send(file, "cube.gcode")).error(),
              AdapterError::other(refused));
    // Laid over only after the upload was tried. Moonraker's send asks for a status first, and a
    // redirect there would end it before the upload's own redirect was met.
    printer.server->on("GET", c.status_path, away(302));
    EXPECT_EQ(rt.block_on(printer_adapter->status()).error(), AdapterError::other(refused));
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(HttpPrinters, AnUploadThatStopsMovingFailsAtTheStallLimit) {
  // The printer answers a status (Moonraker's comes before the upload) and then takes the head
  // of the upload and nothing more.
  fakes::RawServer stuck([](fakes::RawConnection& connection) {
    const std::string head = connection.read_head();
    // Moonraker's status request gets a printer that is ready and idle, which lets its send go on
    // to the upload. "Connection: close" makes the upload come on a new connection, where this
    // handler starts afresh and takes the other branch.
    if (head.starts_with("GET")) {
      const std::string body =
          R"({"result":{"status":{"webhooks":{"state":"ready"},"print_stats":{"state":"standby"}}}})";
      connection.send(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body));
      return;
    }
    // Longer than the 20 s allowed to the client below, so the server never ends the wait by
    // closing the connection.
    connection.pause(30s);
  });
  // Far more than the connection's buffers hold, so that the client has to wait for the printer.
  const auto file = job_file(32u << 20);
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    // Two results are nested here: the outer one tells whether the send ended within 20 s, the
    // inner one how it ended. The adapter's own stall limit has to strike first.
    const auto sent = rt.block_on(
        platform::with_timeout(adapter(c.kind, stuck.base_url())->send(file, "a.gcode"), 20s));
    ASSERT_TRUE(sent) << "the upload was still waiting";
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error(),
              AdapterError::other("the printer stopped answering: no data moved for 300 ms"));
  }
}

TEST_F(HttpPrinters, AStatusAnswerIsReadOnlyUpToItsLimit) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    const Fake printer = fake(c.kind);
    // Leading blanks are allowed in JSON, so these 5 MiB and the "{}" would parse if read whole.
    // Only the size limit can turn the answer into an error.
    printer.server->on("GET", c.status_path,
                       fakes::reply_json(200, std::string(5 << 20, ' ') + "{}"));
    EXPECT_EQ(rt.block_on(adapter(c.kind, printer.server->base_url())->status()).error(),
              AdapterError::other("the answer is larger than the limit of 4 MiB"));
  }
}

// The agent's printers share one HTTP client, which keeps a connection open to each of them. Its
// monitors come round at times of their own, so a farm is polled printer after printer, seldom
// all at once: each printer's connection is made once and used by every later poll.
class AgentPrinters : public testing::AgentFixture {};

TEST_F(AgentPrinters, PollsOfManyPrintersReuseOneConnectionEach) {
  // Has to come first: the adapters are made by the agent's own factory, and that is how they come
  // to share its client.
  make_agent();
  // A client that kept fewer idle connections than this would drop some before their printer's
  // next turn and have to open them again.
  constexpr std::size_t kPrinters = 60;
  std::vector<std::unique_ptr<fakes::FakeMoonraker>> farm;
  std::vector<std::shared_ptr<PrinterAdapter>> printers;
  for (std::size_t i = 0; i < kPrinters; ++i) {
    farm.push_back(std::make_unique<fakes::FakeMoonraker>());
    printers.push_back(agent->adapters->make_adapter(
        PrinterConfig{.id = fmt::format("p{}", i),
                      .kind = PrinterKind::Moonraker,
                      .name = fmt::format("Printer {}", i),
                      .host = "127.0.0.1",
                      .port = static_cast<std::uint16_t>(farm.back()->port())},
        std::nullopt));
  }
  // Adds up the connections each fake has accepted so far, so one that is closed and opened again
  // raises the sum.
  const auto accepted = [&] {
    std::size_t n = 0;
    for (const auto& printer : farm) n += printer->server().accepted_connections();
    return n;
  };
  std::size_t after_first = 0;
  for (int round = 0; round < 4; ++round) {
    // Polls strictly one after another, each finished before the next begins, so every connection
    // lies idle while the other 59 printers have their turn.
    for (const auto& printer : printers) {
      const auto status = rt.block_on(printer->status());
      ASSERT_TRUE(status.has_value()) << status.error().text();
    }
    if (round == 0) after_first = accepted();
  }
  // Four rounds make 240 polls. The first must open exactly 60 connections, one for each printer,
  // and the other 180 polls must add none.
  EXPECT_EQ(after_first, kPrinters);
  EXPECT_EQ(accepted(), after_first) << "connections made anew after the first round of polls";
}

}  // namespace
}  // namespace dira::core
