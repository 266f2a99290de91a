#include "platform/digest/digest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace dira::platform::digest {
namespace {

// The worked example of RFC 7616, section 3.9.1.
constexpr std::string_view kRealm = "http-auth@example.org";
constexpr std::string_view kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr std::string_view kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr std::string_view kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const Login kMufasa{.username = "Mufasa", .password = "Circle of Life"};

std::string rfc_challenge(std::string_view algorithm) {
  return "Digest\n    realm=\"http-auth@example.org\",\n    qop=\"auth, auth-int\",\n"
         "    algorithm=" +
         std::string(algorithm) + ",\n    nonce=\"" + std::string(kNonce) + "\",\n    opaque=\"" +
         std::string(kOpaque) + "\"";
}

Challenge challenge_with(std::string_view algorithm, std::vector<std::string> qop) {
  auto c = parse_challenge("Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" +
                           std::string(kNonce) + "\", algorithm=" + std::string(algorithm));
  EXPECT_TRUE(c);
  c->qop = std::move(qop);
  return *c;
}

std::string response_of(const std::string& authorization) {
  const auto at = authorization.find("response=\"");
  return authorization.substr(at + 10, authorization.find('"', at + 10) - at - 10);
}

TEST(Rfc7616, WorkedExamplesOfSection391) {
  struct Case {
    std::string_view algorithm;
    std::string_view response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    // The RFC folds the header over several lines; a server's parser sees the same spaces.
    std::string folded = rfc_challenge(c.algorithm);
    std::erase(folded, '\n');
    const auto challenge = parse_challenge(folded);
    ASSERT_TRUE(challenge) << challenge.error().text();
    EXPECT_EQ(challenge->realm, kRealm);
    EXPECT_EQ(challenge->qop, (std::vector<std::string>{"auth", "auth-int"}));
    const auto header =
        authorization(*challenge, kMufasa, {.method = "GET", .uri = "/dir/index.html"}, kCnonce, 1);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(*header,
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
              "uri=\"/dir/index.html\", algorithm=" +
                  std::string(c.algorithm) + ", nonce=\"" + std::string(kNonce) +
                  "\", nc=00000001, cnonce=\"" + std::string(kCnonce) +
                  "\", qop=auth, response=\"" + std::string(c.response) + "\", opaque=\"" +
                  std::string(kOpaque) + "\"");
  }
}

// The session forms, "auth-int" and the form without a quality of protection have no worked
// example in the RFC; these answers were computed apart with Python's hashlib by the RFC's
// formulas, on the example's values (nonce count 2 for the session form, a PUT of the body
// "hello printer" for auth-int).
TEST(Rfc7616, SessionAuthIntAndOlderForms) {
  struct Case {
    std::string_view algorithm;
    std::string_view qop;  // the one offered; empty for none
    std::string_view method;
    std::uint32_t nc;
    std::string_view response;
  } cases[] = {
      {"MD5-sess", "auth", "GET", 2, "6914b51e16f9459d9abc967ad41c4599"},
      {"SHA-256-sess", "auth", "GET", 2,
       "6bb0010aa4bdf46422a798c509ea32e256f27bd37de5cc3bdf8ed51e1d77d650"},
      {"SHA-512-256-sess", "auth", "GET", 2,
       "3f0b079c78edc3f154dc32cd155ef358aab704e07c9fda1f425282a15cc97cf7"},
      {"MD5", "auth-int", "PUT", 1, "c367b0e22be5c1a034464b13d56e8365"},
      {"SHA-256", "auth-int", "PUT", 1,
       "54b97dd31137d2176120f1b2c13e0fe88a32533c5bd05531fe714be96873aa99"},
      {"SHA-512-256", "auth-int", "PUT", 1,
       "71ed6aba14194bc13a6919bc70218359aca33412f042ecfaf66da39202efe5ec"},
      {"MD5", "", "GET", 1, "7b2cc3b30e75b4777ea31027084363fd"},
      {"SHA-512-256", "", "GET", 1,
       "93e9122020ea0624d2ca801426d5bfbeb93d10ff4cc24cb410af3920fa4730e7"},
  };
  const auto file =
      std::filesystem::path(::testing::TempDir()) / ("digest-body-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "hello printer";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + std::string(c.qop));
    std::vector<std::string> offered;
    if (!c.qop.empty()) offered.emplace_back(c.qop);
    const auto challenge = challenge_with(c.algorithm, offered);
    // The body as bytes and as a file streamed through the hash give the same answer.
    for (const Body& body : {Body(std::string_view("hello printer")), Body(file)}) {
      const auto header = authorization(
          challenge, kMufasa, {.method = c.method, .uri = "/dir/index.html", .body = body}, kCnonce,
          c.nc);
      ASSERT_TRUE(header) << header.error().text();
      EXPECT_EQ(response_of(*header), c.response);
      EXPECT_EQ(header->find("cnonce") != std::string::npos, !c.qop.empty()) << *header;
    }
  }
  std::filesystem::remove(file);
}

TEST(ParseChallenge, ReadsWhatServersWrite) {
  // Scheme and parameter names in any case, unquoted qop, escapes, stale, and a second challenge
  // in the same value that ends the first.
  const auto c = parse_challenge(
      "dIgEsT REALM=\"a \\\"quoted\\\" realm\", Nonce=abc123, qop=auth, stale=TRUE, "
      "algorithm=sha-256, domain=\"/x\", Basic realm=\"other\"");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->realm, "a \"quoted\" realm");
  EXPECT_EQ(c->nonce, "abc123");
  EXPECT_EQ(c->qop, std::vector<std::string>{"auth"});
  EXPECT_TRUE(c->stale);
  EXPECT_EQ(c->algorithm, Algorithm::sha256);
  EXPECT_FALSE(c->session);
  EXPECT_EQ(c->algorithm_name, "sha-256");
  EXPECT_FALSE(c->opaque);

  const auto plain = parse_challenge("Digest realm=\"r\", nonce=\"n\"");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->algorithm, Algorithm::md5);
  EXPECT_FALSE(plain->algorithm_name);
  EXPECT_TRUE(plain->qop.empty());
}

TEST(ParseChallenge, RefusesWhatCannotBeAnswered) {
  for (const std::string_view value : {
           "Basic realm=\"r\"",
           "Digest",
           "Digestive realm=\"r\", nonce=\"n\"",
           "Digest realm=\"r\"",
           "Digest nonce=\"n\"",
           "Digest realm=\"r\", nonce=\"n",
           "Digest realm=\"r\", nonce=\"n\", nonce=\"m\"",
           "Digest realm=\"r\" nonce=\"n\"",
           "Digest realm=, nonce=\"n\"",
       }) {
    SCOPED_TRACE(value);
    const auto c = parse_challenge(value);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), Error::Kind::unanswerable);
  }
  // A challenge that is well made but asks for what we do not speak says so, apart from the
  // refusals above: the login is not what is wrong.
  const auto sha1 = parse_challenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1");
  ASSERT_FALSE(sha1);
  EXPECT_EQ(sha1.error().kind(), Error::Kind::unsupported);
  EXPECT_EQ(sha1.error().text(), "the Digest algorithm SHA-1");
}

TEST(Authorization, RefusalsAndUnusualUserNames) {
  const Challenge base{.realm = "r", .nonce = "n", .qop = {"auth"}};
  const RequestLine get{.method = "GET", .uri = "/api/v1/status"};

  auto only_conf = base;
  only_conf.qop = {"auth-conf"};
  EXPECT_EQ(authorization(only_conf, kMufasa, get, "c", 1).error().kind(),
            Error::Kind::unsupported);
  auto session_without_qop =
      *parse_challenge("Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess");
  EXPECT_EQ(authorization(session_without_qop, kMufasa, get, "c", 1).error().kind(),
            Error::Kind::unanswerable);

  auto int_only = base;
  int_only.qop = {"auth-int"};
  const auto missing = authorization(
      int_only, kMufasa,
      {.method = "PUT", .uri = "/f", .body = std::filesystem::path("/nonexistent/x")}, "c", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::body);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  // A quote stays inside the quoted user name; a name a quoted string cannot carry goes into
  // username* (the user name of RFC 7616's example in section 3.9.2).
  EXPECT_TRUE(authorization(base, {.username = "ma\"ker", .password = "p"}, get, "c", 1)
                  ->starts_with("Digest username=\"ma\\\"ker\", realm=\"r\""));
  EXPECT_TRUE(
      authorization(base, {.username = "J\xC3\xA4s\xC3\xB8n Doe", .password = "p"}, get, "c", 1)
          ->starts_with("Digest username*=UTF-8''J%C3%A4s%C3%B8n%20Doe, realm=\"r\""));
}

TEST(Client, CountsEachNonceAndDrawsFreshClientNonces) {
  Client client;
  const RequestLine get{.method = "GET", .uri = "/"};
  const auto answer = [&](std::string_view nonce) {
    return *client.answer("Digest realm=\"r\", qop=\"auth\", nonce=\"" + std::string(nonce) + "\"",
                          kMufasa, get);
  };
  const auto count_of = [](const std::string& header) {
    return header.substr(header.find("nc=") + 3, 8);
  };
  const auto cnonce_of = [](const std::string& header) {
    const auto at = header.find("cnonce=\"") + 8;
    return header.substr(at, header.find('"', at) - at);
  };

  std::set<std::string> cnonces;
  std::vector<std::string> counts;
  for (const std::string_view nonce : {"one", "one", "two", "one", "two"}) {
    const auto header = answer(nonce);
    counts.push_back(count_of(header));
    cnonces.insert(cnonce_of(header));
    EXPECT_EQ(cnonce_of(header).size(), 32u);
  }
  EXPECT_EQ(counts,
            (std::vector<std::string>{"00000001", "00000002", "00000001", "00000003", "00000002"}));
  EXPECT_EQ(cnonces.size(), 5u);

  EXPECT_EQ(client.answer("Basic realm=\"r\"", kMufasa, get).error().kind(),
            Error::Kind::unanswerable);
}

}  // namespace
}  // namespace dira::platform::digest
