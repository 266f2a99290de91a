/*
 * Drives the fake servers over real HTTP connections and checks both sides: what the client
 * receives and what the fake recorded about the request. A test registers its routes, sends
 * requests through client_for(), and then reads the captured requests in arrival order. Responses
 * that stay open need two threads: BackgroundGet holds the GET on one of them while the test
 * pushes, closes, aborts or stops on the other. Results go through ASSERT before they are
 * dereferenced, because a failed request carries an error instead of a response.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "tests/fakes/raw_server.hpp"
#include "tests/fakes/server.hpp"

namespace dira::fakes {
namespace {

using namespace std::chrono_literals;

// A client whose own limits never end a test before the fake does.
httplib::Client client_for(const std::string& base_url) {
  httplib::Client client(base_url);
  client.set_read_timeout(60s);
  client.set_write_timeout(60s);
  return client;
}

// A GET that runs on its own thread, for responses that stay open while the test steers them.
struct BackgroundGet {
  // The thread works on its own copies of the URL and path, so the arguments may go away, but it
  // writes into this object, which therefore has to stay where it is. The mutex member already
  // rules out copying and moving.
  BackgroundGet(const std::string& base_url, std::string path) {
    done = std::async(std::launch::async, [this, base_url, path] {
      auto client = client_for(base_url);
      return client.Get(path, [this](const char* data, size_t size) {
        std::lock_guard lock(mutex);
        received.append(data, size);
        changed.notify_all();
        return true;
      });
    });
  }

  // Compares against everything received so far, not the newest piece, so a second wait has to
  // name both pieces joined. Gives false when the time runs out first.
  bool wait_received(const std::string& expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kSafetyTimeout, [&] { return received == expected; });
  }

  // Call it once, because get() takes the result out of the future. Afterwards the GET's thread
  // writes nothing more, so `received` can be read without the lock.
  httplib::Result result() {
    EXPECT_EQ(done.wait_for(kSafetyTimeout), std::future_status::ready);
    return done.get();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  // Declared last so that it is destroyed first: a future from std::async waits for its thread,
  // and that thread still uses the mutex, the condition and the string above.
  std::future<httplib::Result> done;
};

TEST(Checksum, PatternSlicesAgreeAndDigestsMatch) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string whole = pattern_bytes(0, 70'001);
  // Bytes 13 to 1012 must be the same whether made on their own or cut out of the whole, so a test
  // can produce a piece of a large body without the rest.
  EXPECT_EQ(pattern_bytes(13, 1000), whole.substr(13, 1000));
  EXPECT_EQ(pattern_sha256(whole.size()), sha256_hex(whole));
  EXPECT_NE(whole.substr(0, 4096), whole.substr(4096, 4096));
}

TEST(FakeServer, RoutesAnswerAndEveryRequestIsCaptured) {
  FakeServer server;
  ASSERT_TRUE(server.running());
  server.on("GET", "/hello", reply_json(200, R"({"a":1})"));
  server.on("GET", "/auth",
            reply_headers(401, {{"WWW-Authenticate", R"(Digest realm="a")"},
                                {"WWW-Authenticate", R"(Basic realm="b")"}}));
  server.on("GET", R"(/jobs/(\w+))", [](const CapturedRequest& req, httplib::Response& res) {
    // matches holds the whole path at 0 and the groups after it: "/jobs/j42" gives "j42" at 1, and
    // the body becomes "job j42".
    res.set_content("job " + req.matches.at(1), "text/plain");
  });
  auto client = client_for(server.base_url());

  // The client offers compression; the fake must still answer the bytes the test wrote.
  auto hello = client.Get("/hello?x=1&x=2",
                          {{"X-Twice", "a"}, {"x-twice", "b"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, R"({"a":1})");
  EXPECT_FALSE(hello->has_header("Content-Encoding"));

  auto auth = client.Get("/auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->status, 401);
  ASSERT_EQ(auth->get_header_value_count("WWW-Authenticate"), 2u);
  EXPECT_EQ(auth->get_header_value("WWW-Authenticate", 1), R"(Basic realm="b")");

  auto job = client.Get("/jobs/j42");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->body, "job j42");

  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A route added later replaces the earlier one for the same path.
  server.on("GET", "/hello", reply_text(503, "busy"));
  auto busy = client.Get("/hello");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);

  ASSERT_TRUE(server.wait_for(5));
  // Five requests were sent, the 404 included: hello at 0, auth at 1, the job at 2, the missing
  // path at 3 and the busy answer at 4.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/hello");
  EXPECT_EQ(requests[0].target, "/hello?x=1&x=2");
  EXPECT_EQ(requests[0].params.count("x"), 2u);
  // The lookup ignores letter case, so "X-Twice" and "x-twice" count as one name with two values,
  // kept in the order sent.
  EXPECT_EQ(requests[0].header_values("X-TWICE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(requests[0].header("accept-encoding"), "gzip");
  EXPECT_FALSE(requests[0].header("REMOTE_ADDR"));
  EXPECT_EQ(requests[2].matches, (std::vector<std::string>{"/jobs/j42", "j42"}));
  EXPECT_EQ(requests[3].path, "/nowhere");
  EXPECT_TRUE(requests[3].matches.empty());
}

TEST(FakeServer, CapturesMultipartPartsAndCountsBigBodies) {
  FakeServer server;
  server.on("POST", "/upload", reply_text(201, "stored"));
  server.on("PUT", "/big", reply_text(200, "counted"), BodyCapture::kCount);
  auto client = client_for(server.base_url());

  auto upload = client.Post("/upload", httplib::MultipartFormDataItems{
                                           {"print", "true", "", ""},
                                           {"file", "G1 X0\n", "cube.gcode", "text/x.gcode"},
                                       });
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 201);

  const std::size_t size = 3 * 1024 * 1024 + 5;
  auto big = client.Put("/big", pattern_bytes(0, size), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, "counted");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& parts = requests[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "print");
  EXPECT_EQ(parts[0].content, "true");
  EXPECT_EQ(parts[1].filename, "cube.gcode");
  EXPECT_EQ(parts[1].content_type, "text/x.gcode");
  EXPECT_EQ(parts[1].content, "G1 X0\n");
  EXPECT_EQ(parts[1].sha256, sha256_hex("G1 X0\n"));

  // A kCount route drops the body itself; its size and digest are what is left to prove that every
  // byte arrived.
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_TRUE(requests[1].body_complete);
  EXPECT_EQ(requests[1].body_size, size);
  EXPECT_EQ(requests[1].body_sha256, pattern_sha256(size));
}

TEST(ResponseStream, PushedPiecesArriveBeforeTheBodyEnds) {
  FakeServer server;
  StreamRoute events;
  server.on("GET", "/events", events.handler());

  BackgroundGet first(server.base_url(), "/events");
  auto stream = events.next();
  ASSERT_TRUE(stream);
  stream->push("event: hello\n");
  // Waiting here, before the second push, proves that the first piece left the server while the
  // body was still open.
  ASSERT_TRUE(first.wait_received("event: hello\n"));
  stream->push("data: {}\n\n");
  ASSERT_TRUE(first.wait_received("event: hello\ndata: {}\n\n"));
  stream->close();
  auto closed = first.result();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200);
  EXPECT_EQ(closed->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_TRUE(stream->wait_finished());

  // The next request gets a stream of its own; cutting it leaves the body without its end.
  BackgroundGet second(server.base_url(), "/events");
  auto again = events.next();
  ASSERT_TRUE(again);
  again->push("data: partial\n");
  again->abort();
  auto cut = second.result();
  EXPECT_FALSE(cut);
  EXPECT_EQ(cut.error(), httplib::Error::Read);
  // An abort does not lose what was pushed before it: the client has the first piece and then a
  // read error.
  EXPECT_EQ(second.received, "data: partial\n");
  EXPECT_EQ(events.opened(), 2u);
}

TEST(FakeServer, StopCutsStalledStreamsAndRestartsOnTheSamePort) {
  FakeServer server;
  server.on("GET", "/ping", reply_text(200, "pong"));
  StreamRoute events;
  server.on("GET", "/events", events.handler());
  const int port = server.port();

  // An idle kept-alive connection and a stalled stream must both give way to the stop.
  auto idle = client_for(server.base_url());
  ASSERT_TRUE(idle.Get("/ping"));
  BackgroundGet stalled(server.base_url(), "/events");
  auto stream = events.next();
  ASSERT_TRUE(stream);
  server.stop();
  EXPECT_FALSE(server.running());
  // The stream was never closed by the test, so it is stop() that has to end this GET.
  EXPECT_FALSE(stalled.result());
  EXPECT_TRUE(stream->finished());

  auto refused = client_for(server.base_url()).Get("/ping");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::Connection);

  ASSERT_TRUE(server.start_again());
  EXPECT_EQ(server.port(), port);
  auto back = client_for(server.base_url()).Get("/ping");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "pong");
  // The first ping, the stalled stream and the ping after the restart; the refused one never
  // reached the server.
  EXPECT_EQ(server.request_count(), 3u);  // Captures outlive the restart.
}

TEST(FakeServer, ShapedBodies) {
  const std::size_t big_size = 5 * 1024 * 1024 + 3;
  // An empty `received` marks a body too big to spell out; the loop then checks its size and
  // digest instead.
  struct Case {
    const char* name;
    Handler handler;
    bool complete;
    std::string received;
  };
  const Case cases[] = {
      {"slow", slow_body({"ab", "cd", "ef"}, 20ms), true, "abcdef"},
      {"truncated", truncated_body(100, "abc"), false, "abc"},
      {"big", big_body(big_size), true, {}},
  };
  FakeServer server;
  for (const auto& c : cases) server.on("GET", std::string("/") + c.name, c.handler);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received;
    Sha256 sha;
    std::uint64_t size = 0;
    auto result = client_for(server.base_url())
                      .Get(std::string("/") + c.name, [&](const char* data, size_t length) {
                        if (c.received.empty()) {
                          sha.update(data, length);
                          size += length;
                        } else {
                          received.append(data, length);
                        }
                        return true;
                      });
    EXPECT_EQ(static_cast<bool>(result), c.complete);
    if (!c.received.empty()) {
      EXPECT_EQ(received, c.received);
    } else {
      EXPECT_EQ(size, big_size);
      EXPECT_EQ(sha.hex(), pattern_sha256(big_size));
    }
  }
}

TEST(RawServer, SendsScriptedBytesAndHoldsSilentConnections) {
  // Ten bytes are announced and three sent, so the client is still missing seven when the
  // connection ends.
  RawServer cut_short(RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  auto short_body = client_for(cut_short.base_url()).Get("/x");
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), httplib::Error::Read);
  ASSERT_EQ(cut_short.heads().size(), 1u);
  EXPECT_TRUE(cut_short.heads()[0].starts_with("GET /x HTTP/1.1\r\n"));
  EXPECT_TRUE(cut_short.heads()[0].ends_with("\r\n\r\n"));

  RawServer malformed(RawServer::reply("HTTP/1.1 OK\r\n\r\n"));
  EXPECT_FALSE(client_for(malformed.base_url()).Get("/"));

  // A connection that never hears back ends when the server stops.
  RawServer silent(RawServer::silent());
  BackgroundGet waiting(silent.base_url(), "/");
  // Without this wait stop() could come before the client has connected, and the test would not
  // show a held connection ending.
  ASSERT_TRUE(silent.wait_for_connections(1));
  silent.stop();
  EXPECT_FALSE(waiting.result());
}

TEST(RefusedPort, ConnectingIsRefused) {
  RefusedPort nowhere;
  auto result = client_for(nowhere.base_url()).Get("/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace dira::fakes
