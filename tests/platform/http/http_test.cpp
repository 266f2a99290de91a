/*
 * Tests the HTTP client against fake servers: FakeServer routes requests and records what arrived,
 * RawServer scripts the connection itself for broken or silent answers. Most cases go through
 * fetch(), which folds sending and reading the body into one Outcome, on the fixture's runtime and
 * client. Streaming cases call next_chunk themselves, and those that must act midway start the
 * reader with co_spawn, steer it by promises, tokens or a StreamRoute, and then collect its
 * future. Upload adds a file with a known hash; Trickle and Pieces let a test feed a body part by
 * part and wait for what the reader saw.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/async/runtime.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/fakes/server.hpp"

namespace dira::platform::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;

// The toolkit sets the process's locale from the environment. Header names are ASCII words, so
// their case must not follow it: in a Turkish locale 'I' does not lower to 'i'.
TEST(HeaderNames, MatchWhateverTheLocale) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("dira-http-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The Turkish locale may not be installed, so it is compiled into the test's own directory, and
  // LOCPATH then tells the C library to look there.
  const std::string build =
      "localedef -i tr_TR -f UTF-8 '" + (dir / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "localedef could not build tr_TR.UTF-8";
  ::setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  // Checks the premise: if 'I' still folded to 'i' here, the lookups below would pass without
  // showing anything.
  ASSERT_NE(std::tolower('I'), 'i') << "the locale folds as Turkish";

  Headers headers;
  // The name holds a capital I, as IF-MATCH below does, the letter that this locale folds
  // differently.
  headers.add("WWW-AUTHENTICATE", "Digest realm=\"Printer API\"");
  EXPECT_EQ(headers.get("www-authenticate"), "Digest realm=\"Printer API\"");
  EXPECT_EQ(headers.get_all("Www-Authenticate").size(), 1u);
  auto request = Request::get("http://127.0.0.1/");
  request.header("IF-MATCH", "1");
  EXPECT_TRUE(request.has_header("if-match"));

  // The locale and LOCPATH belong to the whole process, so both are put back before other tests
  // run in it.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
}

std::shared_ptr<HttpClient> make_client(Duration connect_timeout = 10s) {
  auto client =
      HttpClient::create({.user_agent = "Dira-Test/1", .connect_timeout = connect_timeout});
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Sends and reads the whole body; for tests that only care about the outcome.
struct Outcome {
  int status = 0;
  Headers headers;
  std::string body;
  // Set with status 0 when the send itself failed, but next to a real status and headers when the
  // head arrived and reading the body failed.
  std::optional<HttpError> error;
};

// The client and the request are taken by value, so they live in the coroutine's frame and a
// caller may pass temporaries even when it only starts the task with co_spawn.
Task<Outcome> fetch(std::shared_ptr<HttpClient> client, Request request) {
  Outcome out;
  auto response = co_await client->send(std::move(request));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  auto body = co_await response->bytes();
  if (body) {
    out.body = std::move(*body);
  } else {
    out.error = body.error();
  }
  co_return out;
}

class Http : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the server and this fixture's hold on the client
  // are gone.
  Runtime rt;
  std::shared_ptr<HttpClient> client = make_client();
  FakeServer server;

  Outcome run(Request request) { return rt.block_on(fetch(client, std::move(request))); }
};

TEST_F(Http, SendsAJsonBodyAndReadsTheAnswer) {
  server.on("POST", "/api/echo", [](const fakes::CapturedRequest& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "application/json");
  });
  auto got = run(Request::post(server.base_url() + "/api/echo").json(R"({"a":1})"));
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, R"({"a":1})");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "Dira-Test/1");
  // curl can add an Expect header of its own to a request with a body and then wait for a 100
  // Continue before sending; the client must not let that through.
  EXPECT_FALSE(sent.header("Expect").has_value());
}

TEST_F(Http, KeepsEveryValueOfARepeatedHeader) {
  server.on("GET", "/auth",
            fakes::reply_headers(
                401, {{"WWW-Authenticate", R"(Digest realm="a", nonce="1")"},
                      {"WWW-Authenticate", R"(Digest realm="a", nonce="2", algorithm=SHA-256)"}}));
  auto got = run(Request::get(server.base_url() + "/auth"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.status, 401);
  // The two challenges differ only in nonce and algorithm. They must stay separate and in the
  // order sent, since a caller picks one of them to answer.
  const auto all = got.headers.get_all("www-authenticate");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], R"(Digest realm="a", nonce="1")");
  EXPECT_EQ(all[1], R"(Digest realm="a", nonce="2", algorithm=SHA-256)");
}

TEST_F(Http, ClassifiesRefusedConnectionsAndTimeouts) {
  fakes::RefusedPort refused;
  auto got = run(Request::get(refused.base_url() + "/x"));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_connect()) << got.error->text();
  EXPECT_NE(got.error->text().find(std::to_string(refused.port())), std::string::npos)
      << "curl's own description names the port: " << got.error->text();

  fakes::RawServer silent(fakes::RawServer::silent());
  got = run(Request::get(silent.base_url() + "/x").timeout(100ms));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is_timeout()) << got.error->text();
}

TEST_F(Http, BadAnswersGiveErrorsNotCrashes) {
  // Only the last case gets past its head: it promises 100 bytes, sends 9 and closes, so the
  // failure belongs to the body. The other three give no usable head and are classed as other.
  struct Case {
    const char* name;
    std::string reply;
    HttpError::Kind kind;
  } cases[] = {
      {"garbage status line", "NOT HTTP AT ALL\r\n\r\n", HttpError::Kind::other},
      {"header without a colon", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nbroken header\r\n\r\nok",
       HttpError::Kind::other},
      {"closed before any answer", "", HttpError::Kind::other},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       HttpError::Kind::body},
  };
  for (const auto& c : cases) {
    fakes::RawServer raw(fakes::RawServer::reply(c.reply));
    auto got = run(Request::get(raw.base_url() + "/x"));
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->kind(), c.kind) << c.name << ": " << got.error->text();
    EXPECT_FALSE(got.error->text().empty()) << c.name;
  }
  // A peer that drops the connection under the request says so by its own kind.
  fakes::RawServer dropped(fakes::RawServer::reset_after_head());
  auto got = run(Request::get(dropped.base_url() + "/x"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), HttpError::Kind::reset) << got.error->text();
}

TEST_F(Http, AWholeBodyOverTheCallersLimitIsRefused) {
  // One body that turns out too large as it comes, one that says so up front and then sends
  // nothing: that one must be refused without waiting for a byte.
  server.on("GET", "/huge", fakes::big_body(64 * 1024 * 1024));
  // Announces 800 million bytes, sends one and keeps the connection open for 30 s. A client that
  // only counted what arrives would wait here instead of refusing.
  fakes::RawServer announced([](fakes::RawConnection& connection) {
    connection.read_head();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 800000000\r\n\r\n{");
    connection.pause(30s);
  });
  // Both ways over the limit must give the same kind and the same text, so a caller cannot tell a
  // size that was announced from one that was counted.
  for (const auto& url : {server.base_url() + "/huge", announced.base_url() + "/x"}) {
    auto body = rt.block_on([](std::shared_ptr<HttpClient> c,
                               std::string url) -> Task<std::expected<std::string, HttpError>> {
      auto response = co_await c->send(Request::get(url));
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->bytes(1024 * 1024);
    }(client, url));
    ASSERT_FALSE(body.has_value()) << url;
    EXPECT_EQ(body.error().kind(), HttpError::Kind::too_large);
    EXPECT_EQ(body.error().text(), "the answer is larger than the limit of 1 MiB");
  }
}

// A size is given in the largest unit that fits it here: 4 << 20 is 4 MiB and 64 << 10 is 64 KiB,
// while 1000 is less than one KiB and stays in bytes.
TEST(Sizes, ReadAsPeopleWriteThem) {
  EXPECT_EQ(describe_size(4u << 20), "4 MiB");
  EXPECT_EQ(describe_size(64u << 10), "64 KiB");
  EXPECT_EQ(describe_size(1000), "1000 bytes");
  EXPECT_EQ(describe_duration(60s), "60 s");
  EXPECT_EQ(describe_duration(250ms), "250 ms");
}

// Reads one chunk and reports it through first, makes one short wait, then blocks until go_on is
// ready and drains the rest. The result of each wait is kept in order, timeouts included, so the
// test can check the whole sequence.
Task<std::vector<BodyEvent>> read_stream(std::shared_ptr<HttpClient> c, std::string url,
                                         std::shared_ptr<std::promise<void>> first,
                                         std::shared_ptr<std::future<void>> go_on) {
  std::vector<BodyEvent> events;
  auto response = co_await c->send(Request::get(url).header("Accept", "text/event-stream"));
  if (!response) {
    events.emplace_back(response.error());
    co_return events;
  }
  events.push_back(co_await response->next_chunk(10s));
  first->set_value();
  // The test stalls the stream now: this wait must time out, and the stream still works after.
  events.push_back(co_await response->next_chunk(50ms));
  // This blocks the thread that runs the coroutine instead of suspending it, so the value has to
  // be set from another thread, here the test's.
  go_on->wait();
  for (;;) {
    auto e = co_await response->next_chunk(10s);
    // Only a string means that more may follow. The end, a timeout and an error all leave the
    // loop, and the event that ended it is the last one stored.
    const bool more = std::holds_alternative<std::string>(e);
    events.push_back(std::move(e));
    if (!more) break;
  }
  co_return events;
}

TEST_F(Http, ChunkWaitsGiveChunksTimeOutsAndTheEnd) {
  fakes::StreamRoute route;
  server.on("GET", "/events", route.handler());
  auto first = std::make_shared<std::promise<void>>();
  std::promise<void> go;
  auto go_on = std::make_shared<std::future<void>>(go.get_future());
  auto reading = asio::co_spawn(rt.executor(),
                                read_stream(client, server.base_url() + "/events", first, go_on),
                                asio::use_future);
  auto stream = route.next();
  ASSERT_TRUE(stream);
  stream->push("event: hello\n");
  // The second piece is held back until the reader has the first, so the two cannot arrive joined
  // and events[0] is exactly the first push.
  first->get_future().wait();
  stream->push("data: {}\n\n");
  go.set_value();
  stream->close();
  auto events = reading.get();
  // The shortest run is the first piece, the second piece caught by the 50 ms wait, and the end.
  // When that wait times out there are four events, with a TimedOut in second place.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::get<std::string>(events[0]), "event: hello\n");
  // The stall may or may not have been cut short by the second piece, depending on timing; either
  // way nothing is lost.
  std::string rest;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (auto* s = std::get_if<std::string>(&events[i])) rest += *s;
  }
  EXPECT_EQ(rest, "data: {}\n\n");
  EXPECT_TRUE(std::holds_alternative<BodyEnd>(events.back()));
}

TEST_F(Http, AStalledChunkWaitTimesOut) {
  fakes::StreamRoute route;
  server.on("GET", "/quiet", route.handler());
  auto outcome = rt.block_on([](std::shared_ptr<HttpClient> c, std::string url) -> Task<BodyEvent> {
    auto response = co_await c->send(Request::get(url));
    // The error becomes the returned event, so a failed send shows up as a wrong alternative in
    // the check below.
    if (!response) co_return response.error();
    co_return co_await response->next_chunk(30ms);
  }(client, server.base_url() + "/quiet"));
  EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
}

TEST_F(Http, CancellingABodyWaitStopsTheTransfer) {
  fakes::StreamRoute route;
  server.on("GET", "/stream", route.handler());
  CancellationToken token;
  auto reader = [](std::shared_ptr<HttpClient> c, std::string url,
                   CancellationToken t) -> Task<bool> {
    auto response = co_await c->send(Request::get(url));
    if (!response) co_return false;
    // Only this wait watches the token; the send above does not. An empty optional means
    // cancelled, so true is returned for that alone, and false for a failed send or for an event
    // that arrived.
    auto got = co_await unless_cancelled(response->next_chunk(), t);
    co_return !got.has_value();
  };
  auto pending = asio::co_spawn(rt.executor(), reader(client, server.base_url() + "/stream", token),
                                asio::use_future);
  auto stream = route.next();
  ASSERT_TRUE(stream);
  // The reader may still be in its send at this moment. The cancellation then has to take effect
  // once it reaches the chunk wait, so the expected result is the same.
  token.cancel();
  EXPECT_TRUE(pending.get());
  // Dropping the answer closed the connection: the server sees its client leave.
  stream->push("still there?\n");
  // A server often notices that its peer has gone only when it writes, which is what the push
  // before this wait brings about.
  EXPECT_TRUE(stream->wait_finished());
}

TEST_F(Http, CancellingWhileWaitingForTheAnswerStopsTheRequest) {
  fakes::RawServer silent(fakes::RawServer::silent());
  CancellationToken token;
  auto sender = [](std::shared_ptr<HttpClient> c, std::string url,
                   CancellationToken t) -> Task<bool> {
    auto got = co_await unless_cancelled(c->send(Request::get(url)), t);
    co_return !got.has_value();
  };
  auto pending = asio::co_spawn(rt.executor(), sender(client, silent.base_url() + "/x", token),
                                asio::use_future);
  // Waits for the connection, so that the cancellation hits a request already under way and not
  // one that has yet to start.
  ASSERT_TRUE(silent.wait_for_connections(1));
  token.cancel();
  EXPECT_TRUE(pending.get());
}

TEST_F(Http, RedirectsKeepAuthorizationOnlyWithinTheOrigin) {
  FakeServer other;
  server.on("GET", "/same", fakes::reply_headers(302, {{"Location", "/landing"}}));
  server.on("GET", "/cross",
            fakes::reply_headers(302, {{"Location", other.base_url() + "/landing"}}));
  server.on("GET", "/landing", fakes::reply_text(200, "here"));
  other.on("GET", "/landing", fakes::reply_text(200, "there"));

  auto same = run(
      Request::get(server.base_url() + "/same").sensitive_header("Authorization", "Bearer t0k"));
  ASSERT_FALSE(same.error);
  EXPECT_EQ(same.body, "here");
  // back() is the request that followed the redirect, as /same was recorded before it. This makes
  // it the second hop that still carries the header.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer t0k");

  auto cross = run(
      Request::get(server.base_url() + "/cross").sensitive_header("Authorization", "Bearer t0k"));
  ASSERT_FALSE(cross.error);
  EXPECT_EQ(cross.body, "there");
  // Counted first, as indexing an empty list below would be undefined.
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization").has_value());
}

TEST_F(Http, NoSensitiveHeaderFollowsARedirectToAnotherOrigin) {
  FakeServer other;
  server.on("GET", "/cross", fakes::reply_headers(302, {{"Location", other.base_url() + "/in"}}));
  other.on("GET", "/in", fakes::reply_text(200, "there"));
  auto got = run(Request::get(server.base_url() + "/cross")
                     .sensitive_header("X-Api-Key", "k3y")
                     .sensitive_header("Authorization", "Digest x")
                     .header("Accept", "text/plain"));
  ASSERT_FALSE(got.error) << got.error->text();
  ASSERT_EQ(other.request_count(), 1u);
  const auto arrived = other.requests()[0];
  EXPECT_FALSE(arrived.header("X-Api-Key").has_value());
  EXPECT_FALSE(arrived.header("Authorization").has_value());
  // The plain header has to arrive: only those marked as sensitive are held back, not every header
  // the caller set.
  EXPECT_EQ(arrived.header("Accept"), "text/plain");
}

TEST_F(Http, SameOriginRequestsRefuseRedirectsElsewhere) {
  FakeServer other;
  // Accepts a PUT on any path, so a redirect followed by mistake would succeed and show in the
  // request count.
  other.on("PUT", ".*", fakes::reply_text(201, ""));
  server.on("PUT", "/away", fakes::reply_headers(307, {{"Location", other.base_url() + "/x"}}));
  server.on("PUT", "/near", fakes::reply_headers(308, {{"Location", "/landing"}}));
  server.on("PUT", "/landing", fakes::reply_text(201, ""));
  // Both 307 and 308 repeat the method and the body, so following one to another server would hand
  // over the file as well as the key.
  const auto put = [&](const std::string& path) {
    return run(Request::put(server.base_url() + path)
                   .body("G28\n", "text/x.gcode")
                   .sensitive_header("X-Api-Key", "k3y")
                   .redirects(Redirects::same_origin));
  };
  auto away = put("/away");
  ASSERT_TRUE(away.error);
  EXPECT_EQ(away.error->kind(), HttpError::Kind::redirect);
  // The message names the origin only; the path /x from the Location header is left out.
  EXPECT_EQ(away.error->text(),
            "refusing to follow a redirect to another origin (" + other.base_url() + ")");
  EXPECT_EQ(other.request_count(), 0u);

  // Within the origin a 308 repeats the request whole: method, body and key.
  auto near = put("/near");
  ASSERT_FALSE(near.error) << near.error->text();
  EXPECT_EQ(near.status, 201);
  const auto landed = server.requests().back();
  EXPECT_EQ(landed.method, "PUT");
  EXPECT_EQ(landed.path, "/landing");
  EXPECT_EQ(landed.body, "G28\n");
  EXPECT_EQ(landed.header("X-Api-Key"), "k3y");
}

TEST_F(Http, EveryRedirectHopMeetsTheCheck) {
  FakeServer other;
  server.on("GET", "/a", fakes::reply_headers(302, {{"Location", other.base_url() + "/b"}}));
  other.on("GET", "/b", fakes::reply_headers(301, {{"Location", server.base_url() + "/c"}}));
  server.on("GET", "/c", fakes::reply_text(200, "end"));
  std::vector<std::string> seen;
  auto check = [&](const Url& next) -> std::optional<std::string> {
    seen.push_back(next.text());
    // A returned string refuses the hop and becomes the text of the error; nullopt lets the
    // request go on.
    if (next.path() == "/c") return "not there";
    return std::nullopt;
  };
  auto got = run(Request::get(server.base_url() + "/a").check_redirects(check));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), HttpError::Kind::redirect);
  EXPECT_EQ(got.error->text(), "not there");
  EXPECT_EQ(seen, (std::vector<std::string>{other.base_url() + "/b", server.base_url() + "/c"}));
  // The check runs before a hop is requested: /c is in seen, yet this server only got /a.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Http, ASeeOtherTurnsAPostIntoAPlainGet) {
  server.on("POST", "/form", fakes::reply_headers(303, {{"Location", "/done"}}));
  server.on("GET", "/done", fakes::reply_text(200, "ok"));
  auto got = run(Request::post(server.base_url() + "/form").json(R"({"a":1})"));
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.body, "ok");
  const auto last = server.requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_TRUE(last.body.empty());
  // Content-Type describes a body, so it has to go together with the body that the 303 drops.
  EXPECT_FALSE(last.header("Content-Type").has_value());
}

TEST_F(Http, StopsAfterTenRedirects) {
  // Each answer points to a new number, so no URL comes twice and only a count can end the chain:
  // /loop/0 to /loop/10 are requested, and the redirect to /loop/11 is not followed.
  server.on("GET", "/loop/(\\d+)", [](const fakes::CapturedRequest& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  auto got = run(Request::get(server.base_url() + "/loop/0"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(server.request_count(), 11u);  // the first request and ten redirects
}

class Upload : public Http {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dira-http-" + std::to_string(::getpid()));
  std::filesystem::path file = dir / "cube.gcode";
  std::string file_sha;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    // Closed when SetUp returns, so the whole file has been written out before a test body opens
    // it.
    std::ofstream out(file, std::ios::binary);
    fakes::Sha256 sha;
    std::string piece(1 << 20, '\0');
    for (int i = 0; i < 20; ++i) {
      // The pattern is filled in by its offset in the file, so it runs on across the pieces: piece
      // 3 starts at byte 3145728. The hash is built from the same pieces as they are written,
      // without reading the file again.
      fakes::fill_pattern(static_cast<std::uint64_t>(i) << 20, piece.data(), piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      sha.update(piece);
    }
    file_sha = sha.hex();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Upload, APutBodyStreamsTheFileWithItsLength) {
  server.on("PUT", "/api/v1/files/usb/cube.gcode", fakes::reply_text(201, ""),
            fakes::BodyCapture::kCount);
  auto got = run(Request::put(server.base_url() + "/api/v1/files/usb/cube.gcode").file_body(file));
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.status, 201);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(20 << 20));
  // A body with a length and one sent in chunks exclude each other. The file's size is known
  // beforehand, so the length of 20971520 bytes must be sent.
  EXPECT_FALSE(sent.header("Transfer-Encoding").has_value());
  EXPECT_EQ(sent.body_size, 20u << 20);
  EXPECT_EQ(sent.body_sha256, file_sha);
}

TEST_F(Upload, AMultipartFilePartIsReadFromDisk) {
  server.on("POST", "/api/files/local", fakes::reply_json(201, "{}"), fakes::BodyCapture::kCount);
  auto got =
      run(Request::post(server.base_url() + "/api/files/local")
              .multipart({FilePart{.name = "file", .path = file, .file_name = "my cube.gcode"},
                          TextPart{.name = "print", .value = "true"}}));
  ASSERT_FALSE(got.error) << got.error->text();
  const auto sent = server.requests().at(0);
  EXPECT_TRUE(sent.header("Content-Length").has_value());
  ASSERT_EQ(sent.parts.size(), 2u);
  EXPECT_EQ(sent.parts[0].name, "file");
  EXPECT_EQ(sent.parts[0].filename, "my cube.gcode");
  // The part names no type of its own, so this is the default for a file.
  EXPECT_EQ(sent.parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(sent.parts[0].sha256, file_sha);
  EXPECT_EQ(sent.parts[1].name, "print");
  // Four bytes, the length of "true": the value goes out without quotes or a line end counted in.
  EXPECT_EQ(sent.parts[1].size, 4u);
}

TEST_F(Upload, AnAnswerGivenBeforeTheBodyWasReadIsTheAnswer) {
  // The server refuses from the head alone and drops the connection under the body still going
  // out. Whether the client is writing at that moment is a matter of timing, so many uploads
  // are tried: not one may end in a send failure instead of the answer. Every other upload goes
  // over a connection that a small request opened before.
  server.on("PUT", "/up", fakes::reply_text(201, ""), fakes::BodyCapture::kCount,
            fakes::reply_text(401, "Unauthorized"));
  server.on("GET", "/ping", fakes::reply_text(200, "pong"));
  for (int i = 0; i < 60; ++i) {
    if (i % 2 == 1) {
      ASSERT_EQ(run(Request::get(server.base_url() + "/ping")).body, "pong");
    }
    // A body of 20 MiB is far more than the sockets normally buffer, so the client is usually
    // still writing when the answer comes.
    auto got = run(Request::put(server.base_url() + "/up").file_body(file));
    ASSERT_FALSE(got.error) << "upload " << i << ": " << got.error->text();
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, "Unauthorized");
  }
  for (const auto& request : server.requests()) {
    // Confirms that the situation was really produced: each PUT was answered before its body was
    // read, and no ping was.
    EXPECT_EQ(request.answered_early, request.method == "PUT");
  }
}

TEST_F(Upload, AnUploadThatStopsMovingFailsAtItsStallLimit) {
  // Takes the head and then reads nothing more, as a printer that hung.
  fakes::RawServer stuck([](fakes::RawConnection& connection) {
    connection.read_head();
    connection.pause(30s);
  });
  // The outer 20 s only turn a hang into a failure. They lie between the stall limit of 300 ms and
  // the server's pause of 30 s, so the server cannot end the wait first.
  auto got = rt.block_on(with_timeout(
      fetch(client, Request::put(stuck.base_url() + "/up").file_body(file).stall_limit(300ms)),
      20s));
  ASSERT_TRUE(got) << "the upload was still waiting";
  // got is empty when the guard ran out; the error inside it is the upload's own.
  ASSERT_TRUE(got->error);
  EXPECT_EQ(got->error->kind(), HttpError::Kind::stalled);
  EXPECT_EQ(got->error->text(), "no data moved for 300 ms");
}

TEST_F(Http, AReaderThatHoldsTheBodyBackIsNoStall) {
  constexpr std::uint64_t kSize = 16ull << 20;
  server.on("GET", "/big", fakes::big_body(kSize));
  auto sha = rt.block_on([](std::shared_ptr<HttpClient> c, std::string url) -> Task<std::string> {
    // The sleep below is fifteen times this limit. Time in which the transfer is held back for a
    // slow reader must not count as a stall, or the body would fail midway.
    auto response = co_await c->send(Request::get(url).stall_limit(100ms));
    if (!response) co_return response.error().text();
    // The body piles up to the pause mark and then waits for us, well past the limit.
    co_await sleep_for(1500ms);
    auto body = co_await response->bytes();
    // Errors are returned in place of the hash, so the failed comparison prints the reason.
    if (!body) co_return body.error().text();
    co_return fakes::sha256_hex(*body);
  }(client, server.base_url() + "/big"));
  EXPECT_EQ(sha, fakes::pattern_sha256(kSize));
}

TEST_F(Upload, AFileThatCannotBeReadIsALocalError) {
  auto put = run(Request::put(server.base_url() + "/x").file_body(dir / "missing.gcode"));
  ASSERT_TRUE(put.error);
  EXPECT_EQ(put.error->kind(), HttpError::Kind::file);
  EXPECT_EQ(put.error->text(), "No such file or directory");
  auto form = run(
      Request::post(server.base_url() + "/x")
          .multipart({FilePart{.name = "file", .path = dir / "missing.gcode", .file_name = "m"}}));
  ASSERT_TRUE(form.error);
  EXPECT_EQ(form.error->kind(), HttpError::Kind::file);
  // Covers both requests above: the missing file is found before anything is sent, for a plain
  // body and for a multipart one alike.
  EXPECT_EQ(server.request_count(), 0u);
}

// CR and LF end a header line, so this value would put a line of its own into the request. It is
// refused while the request is being built, and the server sees nothing.
TEST_F(Http, HeadersThatWouldChangeTheRequestAreRefusedWithoutShowingThem) {
  auto got =
      run(Request::get(server.base_url() + "/x").sensitive_header("X-Api-Key", "se\r\ncret"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), HttpError::Kind::builder);
  // Error texts end up in logs and dialogs, so they must not repeat the value. The part after the
  // line break is searched for, as it would survive even if the break were printed differently.
  EXPECT_EQ(got.error->text().find("cret"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);

  auto described =
      Request::get("http://h/x").sensitive_header("Authorization", "Bearer s3cret").describe();
  // The description keeps the header's name and hides only its value.
  EXPECT_EQ(described.find("s3cret"), std::string::npos);
  EXPECT_NE(described.find("Authorization: <hidden>"), std::string::npos);

  // fail() puts an error into the request ahead of time; the send has to give it back with its
  // text unchanged.
  auto failed = run(Request::get(server.base_url() + "/x").fail("builder error: no"));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "builder error: no");
}

TEST_F(Http, ManyRequestsAtOnceShareTheClient) {
  server.on("GET", "/n/(\\d+)", [](const fakes::CapturedRequest& req, httplib::Response& res) {
    res.set_content(req.matches[1], "text/plain");
  });
  std::vector<std::future<Outcome>> all;
  for (int i = 0; i < 40; ++i) {
    // All forty are started before the first result is awaited, so they overlap on one client.
    all.push_back(asio::co_spawn(
        rt.executor(), fetch(client, Request::get(server.base_url() + "/n/" + std::to_string(i))),
        asio::use_future));
  }
  for (int i = 0; i < 40; ++i) {
    // The futures are stored in the order of their numbers, so an answer delivered to the wrong
    // request shows up as a wrong body.
    auto got = all[static_cast<std::size_t>(i)].get();
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.body, std::to_string(i));
  }
}

TEST_F(Http, AReaderThatFallsBehindPausesTheTransferAndLosesNothing) {
  constexpr std::uint64_t kSize = 48ull << 20;
  server.on("GET", "/big", fakes::big_body(kSize));
  auto sha = rt.block_on([](std::shared_ptr<HttpClient> c, std::string url) -> Task<std::string> {
    auto response = co_await c->send(Request::get(url));
    if (!response) co_return response.error().text();
    fakes::Sha256 digest;
    // Reading slowly at first lets the body pile up to the pause mark.
    co_await sleep_for(50ms);
    for (;;) {
      auto e = co_await response->next_chunk(10s);
      if (auto* s = std::get_if<std::string>(&e)) {
        digest.update(*s);
        continue;
      }
      if (auto* err = std::get_if<HttpError>(&e)) co_return err->text();
      // Reached at the end of the body, but also when a wait timed out. The digest is then short
      // of some bytes, so the comparison still fails.
      break;
    }
    co_return digest.hex();
  }(client, server.base_url() + "/big"));
  EXPECT_EQ(sha, fakes::pattern_sha256(kSize));
}

// A reader that writes each piece elsewhere asks for large ones: a big body comes in pieces of at
// least that size (the last may be smaller), whatever the network's own pieces were, and with the
// two buffers it hands back.
TEST_F(Http, AReaderGetsTheLargePiecesItAsksFor) {
  // The odd 12345 bytes keep the size from being a multiple of the piece size, so a short last
  // piece has to be delivered too.
  constexpr std::uint64_t kSize = (24ull << 20) + 12345;
  constexpr std::size_t kPiece = 1 << 20;
  server.on("GET", "/big", fakes::big_body(kSize));
  struct Read {
    std::vector<std::size_t> sizes;
    std::string sha;
  };
  auto read = rt.block_on([](std::shared_ptr<HttpClient> c, std::string url) -> Task<Read> {
    Read out;
    auto response = co_await c->send(Request::get(url));
    if (!response) co_return out;
    fakes::Sha256 digest;
    for (;;) {
      // The last argument is how long a started piece may wait to fill. Ten seconds is long enough
      // that pieces should come because they are full, not because the hold ran out.
      auto e = co_await response->next_chunk(10s, kPiece, 10s);
      auto* piece = std::get_if<std::string>(&e);
      if (!piece) break;
      out.sizes.push_back(piece->size());
      digest.update(*piece);
      // Moves the buffer away, so the size and the digest have to be taken before this line.
      response->give_back(std::move(*piece));
    }
    out.sha = digest.hex();
    co_return out;
  }(client, server.base_url() + "/big"));
  EXPECT_EQ(read.sha, fakes::pattern_sha256(kSize));
  ASSERT_FALSE(read.sizes.empty());
  // Leaves out the last piece, which may be short. Writing i + 1 < size instead of i < size - 1
  // avoids wrapping round to a huge number for an empty list.
  for (std::size_t i = 0; i + 1 < read.sizes.size(); ++i) EXPECT_GE(read.sizes[i], kPiece) << i;
  // The division gives 24, so at most 25 pieces: 24 full ones and the remainder.
  EXPECT_LE(read.sizes.size(), kSize / kPiece + 1);
}

// What a reader of a trickling body saw: each piece, then "end", "stalled" or "error" once the
// body is over. The test waits on it while feeding the body.
class Pieces {
 public:
  void add(std::string seen) {
    // add runs with the reader on the runtime while wait_for runs on the test's thread, so seen_
    // is touched only under this lock.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }
  // Waits until `count` things were seen (or a generous safety limit), and returns them all.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so things seen before the call count as well.
    // Running out of time is not reported: the list is simply shorter, and callers compare its
    // size or contents.
    changed_.wait_for(lock, fakes::kSafetyTimeout, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

Task<> read_pieces(std::shared_ptr<HttpClient> c, std::string url, Duration limit, Duration hold,
                   std::shared_ptr<Pieces> out) {
  auto response = co_await c->send(Request::get(url));
  if (!response) {
    out->add("error");
    co_return;
  }
  for (;;) {
    // Pieces of a MiB are asked for, which these bodies never fill.
    auto e = co_await response->next_chunk(limit, 1 << 20, hold);
    if (auto* piece = std::get_if<std::string>(&e)) {
      out->add(std::move(*piece));
      continue;
    }
    out->add(std::holds_alternative<BodyEnd>(e)    ? "end"
             : std::holds_alternative<TimedOut>(e) ? "stalled"
                                                   : "error");
    // Whatever is not a piece ends the reading, so exactly one closing word follows the pieces.
    co_return;
  }
}

// A body the test feeds part by part to a reader that asks for pieces of a MiB.
struct Trickle {
  fakes::StreamRoute route;
  // Shared with the reading coroutine, which keeps its own reference while it adds to it.
  std::shared_ptr<Pieces> seen = std::make_shared<Pieces>();
  std::future<void> reading;
  std::shared_ptr<fakes::ResponseStream> stream;

  Trickle(Runtime& rt, FakeServer& server, std::shared_ptr<HttpClient> client, Duration limit,
          Duration hold) {
    // The route has to be in place before the reader's request goes out, and the stream is taken
    // only after the reader was started, as it belongs to that request. It may be null, which each
    // test checks first.
    server.on("GET", "/slow", route.handler());
    reading = asio::co_spawn(
        rt.executor(),
        read_pieces(std::move(client), server.base_url() + "/slow", limit, hold, seen),
        asio::use_future);
    stream = route.next();
  }
};

// A piece that cannot fill is handed over once its first byte has waited the hold: each part is
// pushed only after the reader got the one before, so nothing but the hold can hand them over.
TEST_F(Http, APieceThatDoesNotFillComesOnItsHold) {
  // The hold of 20 ms is far below the limit of 30 s, so a short piece is handed over long before
  // the wait could count as stalled.
  Trickle body(rt, server, client, 30s, 20ms);
  ASSERT_TRUE(body.stream);
  const std::vector<std::string> parts = {"G28\n", "G1 X1\n", "G1 X2\n"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    body.stream->push(parts[i]);
    // The count goes up by one for each push, so two parts joined into one piece would fail here
    // as well.
    ASSERT_EQ(body.seen->wait_for(i + 1).size(), i + 1) << "part " << i << " was held back";
  }
  body.stream->close();
  body.reading.get();
  auto all = parts;
  all.emplace_back("end");
  EXPECT_EQ(body.seen->wait_for(all.size()), all);
}

// Bytes that trickle in for longer than the stall limit, each well within it of the one before,
// are one piece (the hold is longer than all of it) and no stall; the stall comes only once the
// limit has passed without a byte.
TEST_F(Http, TheStallLimitCountsOnlyTheTimeWithoutAByte) {
  // Eight parts 100 ms apart take about 800 ms, twice the limit of 400 ms, while each gap is a
  // quarter of it. A limit measured from the start of the wait would run out midway.
  Trickle body(rt, server, client, 400ms, 30s);
  ASSERT_TRUE(body.stream);
  std::string sent;
  for (int i = 0; i < 8; ++i) {
    const std::string part = "G1 X" + std::to_string(i) + "\n";
    body.stream->push(part);
    sent += part;
    std::this_thread::sleep_for(100ms);
  }
  // The stream is not closed, so the reader can only come to its end by the stall.
  body.reading.get();
  EXPECT_EQ(body.seen->wait_for(2), (std::vector<std::string>{sent, "stalled"}));
}

}  // namespace
}  // namespace dira::platform::http
