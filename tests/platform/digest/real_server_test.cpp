// Our Digest answers against lighttpd's mod_auth, which speaks MD5, SHA-256 and SHA-512-256 with
// the quality of protection "auth" (it has neither the session forms nor "auth-int").
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/digest/digest.hpp"
#include "platform/http/http.hpp"
#include "tests/harness/lighttpd.hpp"

namespace dira::platform::digest {
namespace {

using namespace std::chrono_literals;

// A status of 0 means that no HTTP answer came; body then holds the text of the send error, so it
// shows up in the failed comparison.
struct Answer {
  int status = 0;
  std::vector<std::string> challenges{};
  std::string body{};
};

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each folder is protected with one algorithm, so the path a test asks for decides which
    // algorithm the server's challenge names.
    auto started = harness::Lighttpd::start({
        .password = "s3cret pass",
        .protected_paths = {{"/md5/", "MD5"},
                            {"/sha256/", "SHA-256"},
                            {"/sha512-256/", "SHA-512-256"}},
        .files = {{"md5/page", "md5 page"},
                  {"sha256/page", "sha256 page"},
                  {"sha512-256/page", "sha512-256 page"}},
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with server
    // still null.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  Answer get(const std::string& path, std::optional<std::string> authorization = std::nullopt) {
    // The lambda captures nothing and takes the client and the request by value, so the
    // coroutine's frame owns all it uses while it is suspended.
    auto run = [](std::shared_ptr<http::HttpClient> c, http::Request request) -> Task<Answer> {
      auto response = co_await c->send(std::move(request));
      if (!response) co_return Answer{.body = response.error().text()};
      Answer answer{.status = response->status()};
      for (const auto value : response->headers().get_all("WWW-Authenticate")) {
        answer.challenges.emplace_back(value);
      }
      auto body = co_await response->bytes();
      // A body that cannot be read becomes an empty one, while the status and the challenges
      // already taken from the head are kept.
      answer.body = body.value_or("");
      co_return answer;
    };
    auto request = http::Request::get(server->base_url() + path).timeout(10s);
    if (authorization) request.sensitive_header("Authorization", *authorization);
    return rt.block_on(run(client, std::move(request)));
  }

  // Members are destroyed in reverse order: the server first, then the client, and the runtime
  // last.
  Runtime rt;
  std::shared_ptr<http::HttpClient> client =
      *http::HttpClient::create({.user_agent = "digest-test"});
  std::unique_ptr<harness::Lighttpd> server;
};

TEST_F(RealServer, AcceptsOurAnswersInEveryAlgorithmItSpeaks) {
  for (const std::string folder : {"md5", "sha256", "sha512-256"}) {
    SCOPED_TRACE(folder);
    const std::string path = "/" + folder + "/page";
    const auto refused = get(path);
    // The first request carries no login; the challenge in its refusal is what the answers below
    // are computed from.
    ASSERT_EQ(refused.status, 401);
    ASSERT_EQ(refused.challenges.size(), 1u);

    // The same nonce answered twice, with counts 1 and 2.
    Client digest;
    const Login login{.username = "maker", .password = "s3cret pass"};
    for (int round = 0; round < 2; ++round) {
      const auto header =
          digest.answer(refused.challenges[0], login, {.method = "GET", .uri = path});
      ASSERT_TRUE(header) << header.error().text();
      const auto answer = get(path, *header);
      EXPECT_EQ(answer.status, 200) << *header << "\n" << server->log();
      EXPECT_EQ(answer.body, folder + " page");
    }
  }
  // lighttpd holds back each refusal for a moment, so only one wrong password is tried.
  const auto refused = get("/md5/page");
  const auto wrong =
      Client().answer(refused.challenges.at(0), {.username = "maker", .password = "nope"},
                      {.method = "GET", .uri = "/md5/page"});
  // The same steps with a wrong password end in 401, so the 200 answers above really depend on the
  // password.
  EXPECT_EQ(get("/md5/page", *wrong).status, 401);
}

}  // namespace
}  // namespace dira::platform::digest
