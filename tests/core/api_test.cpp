/*
 * Drives ApiClient over real HTTP against a FakeServer and compares what comes back, down to the
 * exact error text. A request goes through get_json, which runs authorize, send, check_response
 * and read_json in that order and stops at the first failure. Tests that care about the wire read
 * the server's captured requests afterwards. The last test builds ApiError values directly and
 * needs neither server nor runtime.
 */
#include "dira-core/src/api.hpp"

#include <gtest/gtest.h>

#include "dira-core/src/records.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/server.hpp"

namespace dira::core {
namespace {

using fakes::FakeServer;

// gtest builds a new fixture for each test, so the request count and the captured requests start
// from nothing each time.
class Api : public ::testing::Test {
 protected:
  platform::Runtime rt;
  FakeServer server;

  // An empty `base` stands for the fake server's own address. The version given here comes back in
  // the User-Agent that a later test compares.
  std::shared_ptr<ApiClient> client(std::string base = {}) {
    auto made = ApiClient::create(base.empty() ? server.base_url() : base, "0.1.2");
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return *made;
  }

  // GET `path` through the client's whole sequence: authorize, send, check, read as T.
  template <class T>
  std::expected<T, ApiError> get_json(const std::shared_ptr<ApiClient>& api, std::string path) {
    // The lambda captures nothing and takes its arguments by value: parameters are copied into the
    // coroutine frame and last across each co_await, while captures would live in the lambda
    // object instead.
    auto run = [](std::shared_ptr<ApiClient> api,
                  std::string path) -> Task<std::expected<T, ApiError>> {
      auto request = http::Request::get(api->api_url(path).text());
      api->authorize(request);
      // The request is given up here, so the token must already be on it.
      auto response = co_await api->send(std::move(request.timeout(kServiceTimeout)));
      if (!response) co_return std::unexpected(response.error());
      // A status that counts as an error ends the sequence here, before the body is read as JSON.
      auto checked = co_await api->check_response(std::move(*response));
      if (!checked) co_return std::unexpected(checked.error());
      co_return co_await api->read_json<T>(std::move(*checked));
    };
    return rt.block_on(run(api, std::move(path)));
  }
};

// The base contributes its scheme, host and port alone: its path `/dira/`, query and fragment are
// dropped, not joined.
TEST_F(Api, JoinsPathsDirectlyUnderTheHost) {
  auto api = client(server.base_url() + "/dira/?x=1#top");
  EXPECT_EQ(api->api_url("/api/dira/events").text(), server.base_url() + "/api/dira/events");
  // The space is escaped to %20, but `?` and `#` keep their meaning, so a caller can pass a query
  // along with the path.
  EXPECT_EQ(api->api_url("/api/dira/jobs/a b?c#d").text(),
            server.base_url() + "/api/dira/jobs/a%20b?c#d");
}

// The text has three parts: the prefix for Kind::Unexpected, the base as it was given, and the
// parser's reason.
TEST_F(Api, RefusesABaseThatIsNotAUrl) {
  auto made = ApiClient::create("tillerform", "0.1.2");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), ApiError::Kind::Unexpected);
  EXPECT_EQ(made.error().text(), "unexpected answer: tillerform: relative URL without a base");
}

// Three requests through one client show that the header follows the token's current state:
// absent, set, then cleared.
TEST_F(Api, SendsTheBearerTokenOnlyWhenItHasOne) {
  server.on("GET", "/api/dira/jobs", fakes::reply_json(200, R"({"jobs":[]})"));
  auto api = client();
  ASSERT_TRUE(get_json<JobsResponse>(api, "/api/dira/jobs").has_value());
  // back() is the latest request, so this must be read before the next get_json call.
  EXPECT_FALSE(server.requests().back().header("Authorization").has_value());
  EXPECT_EQ(server.requests().back().header("User-Agent"), "Tillerform-Dira/0.1.2 (linux)");

  api->set_token("t0ken");
  ASSERT_TRUE(get_json<JobsResponse>(api, "/api/dira/jobs").has_value());
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer t0ken");

  // nullopt takes the token away again; the next request must carry no Authorization header at
  // all, not an empty one.
  api->set_token(std::nullopt);
  ASSERT_TRUE(get_json<JobsResponse>(api, "/api/dira/jobs").has_value());
  EXPECT_FALSE(server.requests().back().header("Authorization").has_value());
}

// A newline or a non-ASCII letter can't go into the header. set_token raises no complaint; the
// failure comes out of the request, classed as Network although no connection was used.
TEST_F(Api, ATokenThatIsNotAHeaderValueNeverReachesTheWire) {
  server.on("GET", "/api/dira/jobs", fakes::reply_json(200, R"({"jobs":[]})"));
  auto api = client();
  for (const char* token : {"line\nbreak", "k\xC3\xA4se"}) {
    api->set_token(token);
    auto got = get_json<JobsResponse>(api, "/api/dira/jobs");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ApiError::Kind::Network);
    EXPECT_TRUE(got.error().text().starts_with("can't reach the server: ")) << got.error().text();
  }
  // Counted after both tokens, so neither attempt reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// For 401, 404 and 410 the sentence is fixed and the body is ignored, even one of 1 MiB. Other
// error statuses quote the body, cut to 300 characters. A 2xx answer passes the status check and
// fails in the JSON reading instead, with the parser's message and up to 200 characters of the
// body.
TEST_F(Api, ClassifiesTheServicesAnswers) {
  // Two bytes per character tell a cut by characters from one by bytes: 300 characters are 600
  // bytes here, while a cut at 300 bytes would keep only 150 characters.
  std::string two_byte_chars;
  for (int i = 0; i < 1000; ++i) two_byte_chars += "\xC3\xA9";
  std::string first_300;
  for (int i = 0; i < 300; ++i) first_300 += "\xC3\xA9";
  // With the 6 characters of `<html>` before it, 194 of these fill the 200 that are quoted.
  std::string long_text(5000, 'x');

  struct Case {
    int status;
    std::string body;
    // The whole error text. The 503 case has the stray byte FF replaced by U+FFFD, and its literal
    // is split because `\xFF` followed directly by `b` would be read as one longer hex escape.
    std::string text;
  } cases[] = {
      {401, std::string(1 << 20, 'u'), "this computer was unlinked"},
      {404, "no", "not found"},
      {410, "", "gone"},
      {500, two_byte_chars, "server answered 500: " + first_300},
      {503,
       "a\xFF"
       "b",
       "server answered 503: a\xEF\xBF\xBD"
       "b"},
      {204, "", "unexpected answer: EOF while parsing a value at line 1 column 0: "},
      {200, "<html>" + long_text,
       "unexpected answer: expected value at line 1 column 1: <html>" + long_text.substr(0, 194)},
  };
  auto api = client();
  for (const auto& c : cases) {
    // The path is registered anew for each case, and the latest reply has to be the one that is
    // served.
    server.on("GET", "/api/dira/printers", fakes::reply_text(c.status, c.body));
    auto got = get_json<PrintersResponse>(api, "/api/dira/printers");
    ASSERT_FALSE(got.has_value()) << c.status;
    EXPECT_EQ(got.error().text(), c.text) << c.status;
  }
}

// The first body is 5 MiB of spaces and then `{}`. That is valid JSON, so nothing but its size can
// make the reading fail.
TEST_F(Api, AnAnswerIsReadOnlyUpToItsLimit) {
  // Announced up front, or found out as it comes: either way the reading stops at the limit
  // and says so, rather than taking the whole answer in.
  server.on("GET", "/api/dira/jobs", fakes::reply_json(200, std::string(5 << 20, ' ') + "{}"));
  // Chunked, so no length is announced. The pieces are 1 MiB each, which puts the fifth one past
  // the 4 MiB limit, long before the 64th ends the answer.
  server.on("GET", "/api/dira/printers", [](const fakes::CapturedRequest&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [sent = 0](size_t, httplib::DataSink& sink) mutable {
                                       const std::string piece(1 << 20, ' ');
                                       sink.write(piece.data(), piece.size());
                                       if (++sent == 64) sink.done();
                                       return true;
                                     });
  });
  auto api = client();
  const std::string text = "unexpected answer: the answer is larger than the limit of 4 MiB";
  auto jobs = get_json<JobsResponse>(api, "/api/dira/jobs");
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().kind(), ApiError::Kind::Unexpected);
  EXPECT_EQ(jobs.error().text(), text);
  auto printers = get_json<PrintersResponse>(api, "/api/dira/printers");
  ASSERT_FALSE(printers.has_value());
  EXPECT_EQ(printers.error().text(), text);
}

// The io text passes through unchanged, while the status and network errors put their own words in
// front of the detail.
TEST(ApiErrorText, EveryVariantHasItsSentence) {
  EXPECT_EQ(ApiError::cancelled().text(), "cancelled");
  EXPECT_EQ(ApiError::io("No space left on device").text(), "No space left on device");
  EXPECT_EQ(ApiError::http_status(502, "bad gateway").text(), "server answered 502: bad gateway");
  EXPECT_EQ(ApiError::network(http::HttpError(http::HttpError::Kind::connect, "refused")).text(),
            "can't reach the server: refused");
}

}  // namespace
}  // namespace dira::core
