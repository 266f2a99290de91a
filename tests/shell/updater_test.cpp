/*
 * Tries the updater stage by stage: asking a feed for a release, downloading and verifying a
 * package, installing it, and reading the package kind out of the executable. The fixture joins a
 * local HTTP server, a runtime and a fresh signing key; a test registers answers on the server,
 * builds an updater that trusts the key, and runs the asynchronous check or download to its end on
 * the runtime, while install is called directly. Raw servers play the connections that stall or
 * send too much. The package tests call dpkg-deb, rpmbuild and objcopy, so a machine without these
 * tools fails them.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/log/capture.hpp"
#include "platform/process/process.hpp"
#include "shell/services.hpp"
#include "tests/fakes/raw_server.hpp"
#include "tests/fakes/server.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::shell {
namespace {

namespace fs = std::filesystem;
using dira::testing::read_file;
using dira::testing::ScopedEnv;
using dira::testing::TempDir;
using dira::testing::write_file;
using dira::testing::write_script;

// A copy of this test program with a patched package kind prints what it reads and ends, so the
// packaging step's way of recording the kind is tried on a real executable.
[[maybe_unused]] const bool kPrintBundleType = [] {
  // This runs while the program's static objects are initialised, before gtest starts. Without the
  // variable it returns at once and the tests run as usual; with it the process prints one word
  // and ends here, so a patched copy runs no test.
  if (std::getenv("DIRA_UPDATER_TEST_PRINT_BUNDLE") == nullptr) return false;
  // Indexed by the number of the enumerator, so the order has to follow that of BundleType: a new
  // or moved kind there needs the same change here.
  const char* names[] = {"deb", "rpm", "appimage", "unknown"};
  std::fputs(names[static_cast<int>(read_bundle_type())], stdout);
  // _exit does not flush stdio, and stdout is buffered when it goes to a pipe, so without this
  // flush the parent would read nothing.
  std::fflush(stdout);
  ::_exit(0);
}();

// The length macro counts the terminating NUL that sodium_bin2base64 writes, so the string is made
// one longer and cut afterwards: 3 bytes give a buffer of 5 and a result of 4 characters. Empty
// input gives an empty string.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The size is passed along because keys and signatures may hold zero bytes, at which a plain C
// string would end.
std::string bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A minisign key pair made here, in the forms minisign writes.
struct KeyPair {
  // The id is only a label that says which key made a signature; it plays no part in the
  // cryptography. Public key and signature both carry it, so a verifier can tell a wrong key from
  // a wrong file.
  unsigned char id[8]{};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};

  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure; a test that makes a second pair depends on this. It has to come before the random
  // bytes and the key pair are drawn.
  KeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    randombytes_buf(id, sizeof id);
    crypto_sign_keypair(pk, sk);
  }

  // The configured form: base64 of the two-line public-key text.
  [[nodiscard]] std::string public_key() const {
    std::string hex;
    // The text shows the id as a little-endian number, so the bytes are written from the last to
    // the first: an id of 01 followed by seven zero bytes reads 0000000000000001.
    for (int i = 7; i >= 0; --i) hex += fmt::format("{:02X}", id[i]);
    // The key line packs 2 bytes of algorithm, 8 of id and 32 of key, 42 in all, which base64
    // turns into 56 characters. The outer base64 then wraps both lines, so a reader has to decode
    // twice.
    std::string line = base64("Ed" + bytes_of(id, 8) + bytes_of(pk, sizeof pk));
    return base64("untrusted comment: minisign public key: " + hex + "\n" + line + "\n");
  }

  // The feed's form: base64 of the four-line signature text. `prehashed` signs the BLAKE2b-512
  // of the file ("ED"), else the file itself ("Ed").
  [[nodiscard]] std::string sign(std::string_view file, bool prehashed,
                                 const std::string& trusted_comment) const {
    // The message is what the first signature covers. It starts as the whole file and is replaced
    // by the 64-byte hash when `prehashed` is set; the rest of the method is the same for both
    // forms.
    std::string message(file);
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      // A null key of length 0 asks for the plain, unkeyed hash, which anyone holding the file can
      // compute again.
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()),
                         file.size(), nullptr, 0);
      message = bytes_of(hash, sizeof hash);
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    // The second signature covers the 64 bytes of the first one followed by the comment's text,
    // without its "trusted comment: " label. This ties the comment to this very file: neither can
    // be exchanged without the secret key.
    std::string global_message = bytes_of(signature, sizeof signature) + trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    // The two-letter tag tells the verifier whether to check the file or its hash, so it must
    // match the branch above. Tag, id and signature make 2 + 8 + 64 = 74 bytes, or 100 characters
    // of base64.
    std::string line =
        base64(std::string(prehashed ? "ED" : "Ed") + bytes_of(id, 8) + bytes_of(signature, 64));
    // The four lines are found by their position, so `trusted_comment` must hold no line break.
    // Tabs are fine, and the tests use them to separate its fields.
    return base64("untrusted comment: signature from minisign secret key\n" + line +
                  "\ntrusted comment: " + trusted_comment + "\n" + base64(bytes_of(global, 64)) +
                  "\n");
  }
};

// Limits short enough for a test to see them run out.
UpdaterConfig short_limits(std::string endpoint, std::string public_key) {
  // The local servers speak plain http, which make_updater refuses unless `insecure_transport` is
  // set. The feed's limit and the download's are separate settings that happen to share the value
  // of 300 ms here.
  return UpdaterConfig{.endpoints = {std::move(endpoint)},
                       .public_key = std::move(public_key),
                       .insecure_transport = true,
                       .feed_timeout = std::chrono::milliseconds(300),
                       .download_stall_limit = std::chrono::milliseconds(300),
                       .max_package_bytes = 1000};
}

// gtest builds a new fixture for each test, so routes, recorded requests and the key do not carry
// over from one test to the next. Within a test they are shared by the updaters it makes.
class UpdaterTest : public ::testing::Test {
 protected:
  // Builds an updater that trusts the fixture's key and asks the fixture's server; the running
  // version is 0.1.2 unless a test says otherwise. On failure it records the error and returns
  // null, so a caller that goes on needs its own ASSERT on the pointer. The error is read only
  // when the expectation fails, as the streamed part is not evaluated otherwise.
  std::shared_ptr<Updater> make(BundleType bundle = BundleType::Deb,
                                std::string path = "/dira/latest.json",
                                std::optional<fs::path> appimage = std::nullopt,
                                std::string version = "0.1.2") {
    auto updater = make_updater(UpdaterConfig{.endpoints = {server.base_url() + path},
                                              .public_key = key.public_key(),
                                              .insecure_transport = true},
                                std::move(version), bundle, std::move(appimage));
    EXPECT_TRUE(updater.has_value()) << updater.error();
    return updater.value_or(nullptr);
  }

  // The default kind is AppImage because its download does not ask a package tool for a version,
  // so a few arbitrary bytes can serve as the package.
  std::shared_ptr<Updater> make_limited(const std::string& endpoint,
                                        BundleType bundle = BundleType::AppImage) {
    auto updater =
        make_updater(short_limits(endpoint, key.public_key()), "0.1.2", bundle, std::nullopt);
    EXPECT_TRUE(updater.has_value()) << updater.error();
    return updater.value_or(nullptr);
  }

  // Makes by hand what a successful check would return, so that download can be tried without a
  // feed. The default 0.2.0 is newer than the running 0.1.2.
  Update update_from(const std::string& url, const std::string& signature,
                     std::string version = "0.2.0") {
    return Update{.version = std::move(version),
                  .current_version = "0.1.2",
                  .download_url = url,
                  .signature = signature,
                  .raw = {}};
  }

  // Loops over cases call this again for the same path, so they count on the newest answer being
  // the one served.
  void feed(int status, std::string body) {
    server.on("GET", "/dira/latest.json", fakes::reply_json(status, std::move(body)));
  }

  // The default trusted comment has a timestamp and a file field but no version field, and a
  // package signed this way is accepted for whatever version the feed announced. Tests of the
  // version binding pass a comment of their own.
  std::string signed_for(std::string_view file, bool prehashed = false,
                         const std::string& comment = "timestamp:1766300000\tfile:dira.deb") {
    return key.sign(file, prehashed, comment);
  }

  // The result has three outcomes: an error when the feed could not be used, an empty optional
  // when there is nothing newer, and an update otherwise. block_on holds the test's thread until
  // one of them is there.
  std::expected<std::optional<Update>, std::string> check(Updater& updater) {
    return rt.block_on(updater.check());
  }

  fakes::FakeServer server;
  platform::Runtime rt;
  KeyPair key;
};

// ---- The feed ---------------------------------------------------------------------------------

TEST_F(UpdaterTest, FeedAnswersDecideWhetherAndWhereAnUpdateIs) {
  // The check hands the signature on as text without verifying it, since there is no package yet
  // to verify it against; the loop below expects this same text back.
  const std::string sig = "c2ln";
  // Makes a release that carries its address and signature at the top level. In these format
  // strings a doubled brace stands for a single one in the JSON.
  auto top = [&](std::string version) {
    return fmt::format(R"({{"version":"{}","notes":"n","pub_date":"2026-12-01T10:00:00Z",)"
                       R"("url":"https://example.com/top.deb","signature":"{}"}})",
                       version, sig);
  };
  // Makes a release with one entry per key under `platforms`. Each address ends in its own key, so
  // the address in the result shows which entry was picked.
  auto with_platforms = [&](std::string version, std::vector<std::string> keys) {
    std::string platforms;
    for (const auto& k : keys) {
      if (!platforms.empty()) platforms += ",";
      platforms +=
          fmt::format(R"("{}":{{"url":"https://example.com/{}","signature":"{}"}})", k, k, sig);
    }
    return fmt::format(R"({{"version":"{}","platforms":{{{}}}}})", version, platforms);
  };
  // The names stand in the order in which they are looked up, the one with the package kind first.
  // The architecture is spelled out, so these expectations hold for an x86_64 build.
  const std::string none_found =
      "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in "
      "the response `platforms` object";

  struct Case {
    const char* what;
    BundleType bundle;
    int status;
    std::string body;
    // An update's version and address, no update (empty), or the error's text.
    std::variant<std::monostate, std::pair<std::string, std::string>, std::string> expected;
  };
  // The cases also fix the order of the steps. A release is read in full first, so a missing
  // signature fails even for 0.1.0; then versions are compared, so 0.1.2 without a fitting
  // platform is no update and not an error; only then is the platform looked up. By semantic
  // versioning 0.1.2+7 equals the running 0.1.2 and 0.1.2-rc.1 is below it, so neither is offered.
  const Case cases[] = {
      {"204 means no update", BundleType::Deb, 204, "", std::monostate{}},
      {"a newer version", BundleType::Deb, 200, top("0.1.3"),
       std::pair{std::string("0.1.3"), std::string("https://example.com/top.deb")}},
      {"any 2xx carries a release", BundleType::Deb, 203, top("1.0.0"),
       std::pair{std::string("1.0.0"), std::string("https://example.com/top.deb")}},
      {"leading v's are dropped", BundleType::Deb, 200, top("vv0.2.0-rc.1"),
       std::pair{std::string("0.2.0-rc.1"), std::string("https://example.com/top.deb")}},
      {"the running version", BundleType::Deb, 200, top("0.1.2"), std::monostate{}},
      {"another build of the running version", BundleType::Deb, 200, top("0.1.2+7"),
       std::monostate{}},
      {"a lower version", BundleType::Deb, 200, top("0.1.1"), std::monostate{}},
      {"a pre-release of the running version", BundleType::Deb, 200, top("0.1.2-rc.1"),
       std::monostate{}},
      {"the package kind's entry first", BundleType::Deb, 200,
       with_platforms("0.2.0", {"linux-x86_64", "linux-x86_64-deb", "linux-x86_64-rpm"}),
       std::pair{std::string("0.2.0"), std::string("https://example.com/linux-x86_64-deb")}},
      {"then the entry without a kind", BundleType::AppImage, 200,
       with_platforms("0.2.0", {"linux-x86_64-deb", "linux-x86_64"}),
       std::pair{std::string("0.2.0"), std::string("https://example.com/linux-x86_64")}},
      {"an unknown kind looks only for the entry without one", BundleType::Unknown, 200,
       with_platforms("0.2.0", {"linux-x86_64-unknown", "linux-x86_64"}),
       std::pair{std::string("0.2.0"), std::string("https://example.com/linux-x86_64")}},
      {"no entry that fits", BundleType::Deb, 200,
       with_platforms("0.2.0", {"linux-x86_64-rpm", "darwin-aarch64"}), none_found},
      {"no entry that fits, but nothing newer either", BundleType::Deb, 200,
       with_platforms("0.1.2", {"darwin-aarch64"}), std::monostate{}},
      {"other statuses fail", BundleType::Deb, 500, top("0.2.0"),
       std::string("update endpoint did not respond with a successful status code")},
      {"a 404 fails", BundleType::Deb, 404, "",
       std::string("update endpoint did not respond with a successful status code")},
      {"no signature without platforms", BundleType::Deb, 200,
       R"({"version":"0.2.0","url":"https://example.com/x.deb"})",
       std::string("the update endpoint's answer is not a release: missing field `signature`")},
      {"no signature fails even for an old version", BundleType::Deb, 200,
       R"({"version":"0.1.0","url":"https://example.com/x.deb"})",
       std::string("the update endpoint's answer is not a release: missing field `signature`")},
      {"a platform entry without its signature", BundleType::Deb, 200,
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://example.com/x"}}})",
       std::string("the update endpoint's answer is not a release: platform `linux-x86_64`: "
                   "missing field `signature`")},
      {"no version", BundleType::Deb, 200, R"({"url":"https://example.com/x","signature":"s"})",
       std::string("the update endpoint's answer is not a release: missing field `version`")},
      {"a version that is no semantic version", BundleType::Deb, 200, top("1.2"),
       std::string("the update endpoint's answer is not a release: the version `1.2` is not a "
                   "semantic version: missing the patch version")},
      {"a publication date that is no date", BundleType::Deb, 200,
       R"({"version":"0.2.0","pub_date":"yesterday","url":"https://example.com/x","signature":"s"})",
       std::string("the update endpoint's answer is not a release: `pub_date` is not an RFC 3339 "
                   "date-time")},
      {"a body that is no JSON", BundleType::Deb, 200, "<html>",
       std::string("the update endpoint's answer is not JSON")},
  };
  // The updater is built anew for each case because the package kind is fixed when it is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.status, c.body);
    auto updater = make(c.bundle);
    ASSERT_TRUE(updater);
    auto result = check(*updater);
    // The variant's alternative chooses the checks: a text means the call must fail with exactly
    // that message, monostate that it succeeds without an update, and the pair at index 1 that
    // every field of the update is compared.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    if (std::holds_alternative<std::monostate>(c.expected)) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    const auto& [version, url] = std::get<1>(c.expected);
    EXPECT_EQ((*result)->version, version);
    EXPECT_EQ((*result)->download_url, url);
    EXPECT_EQ((*result)->signature, sig);
    EXPECT_EQ((*result)->current_version, "0.1.2");
    // `raw` keeps the whole answer as parsed, including the notes and the date that have no field
    // of their own. It is not normalised: for vv0.2.0-rc.1 the version field drops the v's while
    // `raw` still has them.
    EXPECT_EQ((*result)->raw, Json::parse(c.body));
  }
}

TEST_F(UpdaterTest, FeedRequestIsAPlainGetWithPlaceholdersFilledIn) {
  // A 204 ends the check without a body, which is enough here because only the request matters.
  // The pattern takes whatever path the placeholders produce, so a wrong one shows in the
  // comparison below and not as a 404.
  server.on("GET", "/feed/.*", fakes::reply_json(204, ""));
  // The version ends in +b on purpose. A plus sign can be read as a space in a query, so the
  // address must carry %2B, in the path as well as in the query, while the User-Agent header keeps
  // the plain +.
  auto updater = make(BundleType::AppImage,
                      "/feed/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"
                      "?v={{current_version}}&t={{target}}",
                      std::nullopt, "0.1.2-rc.1+b");
  ASSERT_TRUE(updater);
  auto result = check(*updater);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(server.request_count(), 1u);
  auto request = server.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/feed/linux/x86_64/appimage/0.1.2-rc.1%2Bb?v=0.1.2-rc.1%2Bb&t=linux");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "tillerform-dira-updater/0.1.2-rc.1+b");
  EXPECT_FALSE(request.header("Authorization").has_value());
}

TEST_F(UpdaterTest, NonSuccessStatusIsLoggedAndTheNextEndpointIsTried) {
  server.on("GET", "/first", fakes::reply_json(503, ""));
  // The address in this release leads nowhere; the check only reports it and does not fetch it.
  server.on("GET", "/second",
            fakes::reply_json(200, R"({"version":"0.3.0","url":"https://e/x","signature":"s"})"));
  auto updater = make_updater(
      UpdaterConfig{.endpoints = {server.base_url() + "/first", server.base_url() + "/second"},
                    .public_key = key.public_key(),
                    .insecure_transport = true},
      "0.1.2", BundleType::Deb, std::nullopt);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  // The capture has to exist before the check, since the first endpoint's failure leaves no trace
  // in the result: the second one's answer makes the call succeed, and the log is where the 503
  // can be seen.
  log::ScopedCapture capture;
  auto result = check(**updater);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "0.3.0");
  EXPECT_TRUE(capture.contains(log::Level::error, "dira_shell::updater",
                               "update endpoint did not respond with a successful status code"));
}

TEST_F(UpdaterTest, ClientIsNotBuiltFromAnUnusableConfiguration) {
  struct Case {
    const char* what;
    UpdaterConfig config;
    std::string version;
    std::string error;
  };
  const std::string good_key = key.public_key();
  // Each case spoils one thing and leaves the rest usable, so that the message can come from that
  // cause alone. `insecure_transport` is left at its default, with which plain http is refused.
  const Case cases[] = {
      {"plain http",
       {.endpoints = {"http://example.com/dira/latest.json"}, .public_key = good_key},
       "0.1.2",
       "the update endpoint http://example.com/dira/latest.json must use https"},
      {"no endpoint",
       {.endpoints = {}, .public_key = good_key},
       "0.1.2",
       "no update endpoint is configured"},
      {"a key that is no base64",
       {.endpoints = {"https://e/x"}, .public_key = "!!"},
       "0.1.2",
       "the public key is not valid base64"},
      {"a key of another form",
       {.endpoints = {"https://e/x"}, .public_key = base64("RWQ=\n")},
       "0.1.2",
       "the public key is not a minisign public key"},
      {"a running version that is no semantic version",
       {.endpoints = {"https://e/x"}, .public_key = good_key},
       "0.1",
       "the running version 0.1 is not a semantic version: missing the patch version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto updater = make_updater(c.config, c.version, BundleType::Deb, std::nullopt);
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error(), c.error);
  }
  // The configured key of the program itself reads.
  EXPECT_TRUE(make_updater(UpdaterConfig{.endpoints = {"https://example.com/dira/latest.json"},
                                         .public_key = good_key},
                           "0.1.2", BundleType::Deb, std::nullopt)
                  .has_value());
}

// ---- Download and signature -------------------------------------------------------------------

TEST_F(UpdaterTest, DownloadKeepsOnlyPackagesSignedWithTheConfiguredKey) {
  // The bytes outside ASCII show that the body is handed over unchanged and not treated as text.
  const std::string file = "package bytes \x01\x02\xff" + std::string(5000, 'x');
  // This pair has a random id of its own, so its signatures are turned down for naming another
  // key, before it matters whether they fit the file.
  KeyPair other;
  struct Case {
    const char* what;
    std::string signature;
    std::string release_version = "0.2.0";
    std::string served = {};  // the file as served, when it differs from the signed one
    std::string error = {};   // empty: the download succeeds
  };
  // The version rule compares the version field of the trusted comment with the announced version,
  // as semantic versions if both parse and as texts otherwise. Build numbers count here, so
  // 0.2.0+2 and 0.2.0+1 differ, although the feed's check treats 0.1.2+7 as no newer than 0.1.2.
  // One tampered file is longer than the signed one and the other has the same length, so a
  // comparison of sizes would not be enough.
  const Case cases[] = {
      {"signed as it is (Ed)", signed_for(file, false)},
      {"signed pre-hashed (ED)", signed_for(file, true)},
      {"the trusted comment names the release's version", signed_for(file, true, "version:0.2.0")},
      {"as semantic versions, leading v's ignored", signed_for(file, false, "a:b\tversion:v0.2.0"),
       "vv0.2.0"},
      {"as texts when one does not parse", signed_for(file, false, "version:latest"), "latest"},
      {"a version field in the comment that names another release",
       signed_for(file, true, "timestamp:1\tversion:0.1.9\tfile:x"), "0.2.0", "",
       "The update was signed for version 0.1.9 but the update endpoint announced version 0.2.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"another build counts as another release", signed_for(file, false, "version:0.2.0+2"),
       "0.2.0+1", "",
       "The update was signed for version 0.2.0+2 but the update endpoint announced version "
       "0.2.0+1. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"another key", other.sign(file, false, "version:0.2.0"), "0.2.0", "",
       "the update was signed with the key"},
      {"a tampered file", signed_for(file, false), "0.2.0", file + "!",
       "the update's signature does not verify"},
      {"a tampered pre-hashed file", signed_for(file, true), "0.2.0", "X" + file.substr(1),
       "the update's signature does not verify"},
      {"not base64", "%%%", "0.2.0", "", "the signature is not valid base64"},
      {"not a minisign text", base64("hello\nworld\n"), "0.2.0", "",
       "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on(
        "GET", "/package",
        fakes::reply_text(200, c.served.empty() ? file : c.served, "application/octet-stream"));
    // An AppImage copy, so that the bytes need not be a package its tool could read.
    auto updater = make(BundleType::AppImage);
    ASSERT_TRUE(updater);
    Update update{.version = c.release_version,
                  .current_version = "0.1.2",
                  .download_url = server.base_url() + "/package",
                  .signature = c.signature,
                  .raw = {}};
    auto bytes = rt.block_on(updater->download(update));
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file);
    } else {
      ASSERT_FALSE(bytes.has_value());
      // Only the start is compared, because some of the messages go on with details such as the
      // random key ids.
      EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
    }
  }

  // A trusted comment changed after signing: the file's signature holds, the global one not.
  std::string signature = signed_for(file, false, "version:0.2.0");
  // Decoded text is shorter than its base64, so a buffer as long as the signature is large enough;
  // `length` then gives the real size to cut it to.
  std::string text(signature.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), signature.data(),
                    signature.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length);
  // 13 is the length of "version:0.2.0", and the new text is as long, so the other lines stay as
  // they were signed.
  text.replace(text.find("version:0.2.0"), 13, "version:0.3.0");
  server.on("GET", "/package", fakes::reply_text(200, file, "application/octet-stream"));
  auto updater = make(BundleType::AppImage);
  // The announced version is 0.3.0 to agree with the altered comment. Otherwise the mismatch of
  // versions could refuse the package too, and the test would not show that the second signature
  // is checked.
  auto bytes = rt.block_on(updater->download(Update{.version = "0.3.0",
                                                    .current_version = "0.1.2",
                                                    .download_url = server.base_url() + "/package",
                                                    .signature = base64(text),
                                                    .raw = {}}));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "the signature's trusted comment does not verify");
}

TEST_F(UpdaterTest, DownloadRequestAndItsFailures) {
  const std::string file = "deb";
  server.on("GET", "/package", fakes::reply_text(200, file, "application/octet-stream"));
  server.on("GET", "/gone", fakes::reply_text(404, "no"));
  // 599 has no standard reason phrase, so the message ends after the number, where 404 is followed
  // by "Not Found".
  server.on("GET", "/odd", fakes::reply_text(599, "no"));
  auto updater = make(BundleType::AppImage);
  ASSERT_TRUE(updater);
  auto update_at = [&](std::string path) {
    return Update{.version = "0.2.0",
                  .current_version = "0.1.2",
                  .download_url = server.base_url() + path,
                  .signature = signed_for(file),
                  .raw = {}};
  };

  log::ScopedCapture capture;
  auto bytes = rt.block_on(updater->download(update_at("/package")));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // The server's list grows with each request, so the last entry is the download just made.
  auto request = server.requests().back();
  EXPECT_EQ(request.header("Accept"), "application/octet-stream");
  EXPECT_EQ(request.header("User-Agent"), "tillerform-dira-updater/0.1.2");
  // Plain http is used, with a warning.
  EXPECT_TRUE(capture.contains(
      log::Level::warn, "dira_shell::updater",
      "the update is downloaded without https, from " + server.base_url() + "/package"));

  auto gone = rt.block_on(updater->download(update_at("/gone")));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Download request failed with status: 404 Not Found");
  auto odd = rt.block_on(updater->download(update_at("/odd")));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "Download request failed with status: 599");
}

// A server that takes the request and never answers, or answers with a head and then stalls,
// cannot hold the check cycle: the feed and the download each give up within their limits.
TEST_F(UpdaterTest, SilentAndStallingServersEndTheCheckAndTheDownload) {
  // This server serves both halves: the check runs into `feed_timeout`, and the download, which
  // still waits for the head of the answer, into `download_stall_limit`. The differing messages
  // tell which limit ended the call.
  fakes::RawServer silent(fakes::RawServer::silent());
  auto feed = make_limited(silent.base_url() + "/dira/latest.json");
  ASSERT_TRUE(feed);
  auto checked = check(*feed);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "the update feed did not answer within 300 ms");

  const std::string signature = signed_for("x");
  auto updater = make_limited(silent.base_url() + "/unused");
  auto unanswered =
      rt.block_on(updater->download(update_from(silent.base_url() + "/p", signature)));
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error(), "the update server sent no answer within 300 ms");

  fakes::RawServer stalling([](fakes::RawConnection& connection) {
    connection.read_head();
    // The head promises 500 bytes and 15 follow, so the client goes on waiting for the other 485.
    // Holding the connection open matters: if it closed, the download would end as a broken
    // transfer and not by the stall limit.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nthe first bytes");
    connection.hold();
  });
  auto stalled = rt.block_on(updater->download(update_from(stalling.base_url() + "/p", signature)));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "the update download stalled: nothing arrived for 300 ms");
}

TEST_F(UpdaterTest, AFeedAnswerOfMegabytesIsNoRelease) {
  // The notes alone are 1 MiB, 1048576 bytes, and the JSON around them adds 30, so the body is
  // just over the limit. The release has no address or signature either, so the message also shows
  // that the size is judged before the content.
  feed(200, R"({"version":"0.2.0","notes":")" + std::string(std::size_t{1} << 20, 'n') + "\"}");
  auto updater = make();
  ASSERT_TRUE(updater);
  auto checked = check(*updater);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "the answer is larger than the limit of 1 MiB");
}

TEST_F(UpdaterTest, APackageOverTheSizeLimitIsRefused) {
  const std::string signature = signed_for("x");
  // The endpoint is never asked here, since download takes its address from the update. The limit
  // of 1000 bytes comes from short_limits.
  auto updater = make_limited(server.base_url() + "/unused");
  // Announced as too large: refused before anything of the body is read, while the server
  // would still be sending.
  fakes::RawServer announced([](fakes::RawConnection& connection) {
    connection.read_head();
    // No byte of the body follows and the connection stays open, so an updater that waited for the
    // body would report a stall and not the size.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n");
    connection.hold();
  });
  auto large = rt.block_on(updater->download(update_from(announced.base_url() + "/p", signature)));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(),
            "the update package is 1001 bytes, more than the 1000 bytes an update may have");

  // Without a length: stopped once more has arrived than an update may have.
  fakes::RawServer unannounced([](fakes::RawConnection& connection) {
    connection.read_head();
    // Without a Content-Length the body lasts until the connection closes, so the updater has to
    // count as it reads. It stops at the first excess and does not know the full size, which is
    // why the message says "over 1000 bytes" and not 1001.
    connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1001, 'x'));
  });
  auto grown =
      rt.block_on(updater->download(update_from(unannounced.base_url() + "/p", signature)));
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(),
            "the update package is over 1000 bytes, more than the 1000 bytes an update may have");

  // Exactly the limit is an update like any other.
  const std::string whole(1000, 'y');
  server.on("GET", "/whole", fakes::reply_text(200, whole, "application/octet-stream"));
  auto fits =
      rt.block_on(updater->download(update_from(server.base_url() + "/whole", signed_for(whole))));
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->size(), 1000u);
}

// A small package of either kind that names `version` in its metadata, built by the tools a
// packager uses.
std::string package_with_version(BundleType bundle, const std::string& version,
                                 const fs::path& scratch) {
  // The directory is named by version only, and 0.1.3 is built once as a deb and once as an rpm,
  // so what an earlier call left there is cleared first.
  const fs::path root = scratch / ("root-" + version);
  fs::remove_all(root);
  // Throws when the tool cannot be started or reports failure, with its error output in the
  // message. gtest turns the exception into a failure of the running test, so a missing tool does
  // not pass for an updater's refusal.
  auto run = [](platform::process::Command command) {
    auto output = command.output();
    if (!output || !output->status.success()) {
      throw std::runtime_error(command.program() +
                               " failed: " + (output ? output->err : output.error()));
    }
  };
  if (bundle == BundleType::Deb) {
    write_file(root / "DEBIAN" / "control",
               "Package: dira-test\nVersion: " + version +
                   "\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                   "Description: a package for the updater's tests\n");
    const fs::path deb = scratch / ("test-" + version + ".deb");
    // --root-owner-group records root as the owner of the files, so the package can be built by an
    // ordinary user.
    run(std::move(platform::process::Command("dpkg-deb")
                      .arg("--root-owner-group")
                      .arg("--build")
                      .arg(root.string())
                      .arg(deb.string())));
    return read_file(deb);
  }
  write_file(root / "test.spec", "Name: dira-test\nVersion: " + version +
                                     "\nRelease: 1\nSummary: t\nLicense: none\nBuildArch: noarch\n"
                                     "%description\na package for the updater's tests\n%files\n");
  // _topdir keeps rpmbuild's working directories out of the user's home, and _rpmdir says where
  // the result goes. The path read below follows rpm's naming of name, version, release and
  // architecture: for 0.1.3 it is noarch/dira-test-0.1.3-1.noarch.rpm.
  run(std::move(platform::process::Command("rpmbuild")
                    .arg("-bb")
                    .arg("--quiet")
                    .arg("--define")
                    .arg("_topdir " + (root / "top").string())
                    .arg("--define")
                    .arg("_rpmdir " + (root / "out").string())
                    .arg((root / "test.spec").string())));
  return read_file(root / "out" / "noarch" / ("dira-test-" + version + "-1.noarch.rpm"));
}

// The feed says 0.9.0 whatever the package holds, as a replaying feed would: only the package's
// own version decides, and one that is not newer than the running 0.1.2 is refused.
TEST_F(UpdaterTest, APackageThatIsNotNewerThanTheRunningVersionIsRefused) {
  TempDir scratch;
  struct Case {
    BundleType bundle;
    std::string version;
    bool taken;
  };
  // The package's version is compared with 0.1.2. A Debian revision does not make it newer, so
  // 0.1.2-7 is refused. A tilde marks a pre-release, which sorts below its release: 0.1.2~rc.1 is
  // refused, while 0.2.0~rc.1 is still above 0.1.2 and is taken.
  const Case cases[] = {
      {BundleType::Deb, "0.1.3", true},       {BundleType::Deb, "0.1.3-1", true},
      {BundleType::Deb, "0.2.0~rc.1", true},  {BundleType::Deb, "0.1.2", false},
      {BundleType::Deb, "0.1.2-7", false},    {BundleType::Deb, "0.1.1", false},
      {BundleType::Deb, "0.1.2~rc.1", false}, {BundleType::Rpm, "0.1.3", true},
      {BundleType::Rpm, "0.1.2", false},      {BundleType::Rpm, "0.0.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string package = package_with_version(c.bundle, c.version, scratch.path());
    server.on("GET", "/package", fakes::reply_text(200, package, "application/octet-stream"));
    auto updater = make(c.bundle);
    ASSERT_TRUE(updater);
    // The signature is valid and its comment names no version, so neither of those checks can
    // refuse the package; what remains is the version inside it.
    auto bytes = rt.block_on(updater->download(
        update_from(server.base_url() + "/package", signed_for(package), "0.9.0")));
    if (c.taken) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(bytes->size(), package.size());
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_TRUE(bytes.error().starts_with("the package holds version ")) << bytes.error();
      EXPECT_TRUE(bytes.error().ends_with(
          ", which is not newer than the running version 0.1.2, so it is not installed"))
          << bytes.error();
    }
  }

  // Bytes that are no package of the kind say so, and are not taken either.
  server.on("GET", "/package", fakes::reply_text(200, "not a package", "text/plain"));
  // These bytes are properly signed, so the download gets past the signature and fails where
  // dpkg-deb is asked for the version.
  auto bytes = rt.block_on(
      make(BundleType::Deb)
          ->download(update_from(server.base_url() + "/package", signed_for("not a package"))));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().starts_with("dpkg-deb cannot read the package's version"))
      << bytes.error();
}

// ---- Install ----------------------------------------------------------------------------------

std::span<const std::uint8_t> span_of(const std::string& text) {
  // The span does not own its bytes, so the string has to outlive it. Calls such as
  // install(Update{}, span_of("x")) are sound because the temporary string lives until the end of
  // the whole expression and install is done by then.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(UpdaterTest, AppImageIsReplacedInPlace) {
  TempDir temp;
  const fs::path image = temp.path() / "Tillerform_Dira.AppImage";
  write_file(image, "old image");
  // A mode that a newly created file would not normally get, so that the check below shows it was
  // carried over. 0750 already lets the group execute, so the expected mode is 0750 again.
  fs::permissions(image, fs::perms(0750));
  const fs::path link = temp.path() / "dira";
  fs::create_symlink(image, link);

  auto updater = make(BundleType::AppImage, "/dira/latest.json", link);
  ASSERT_TRUE(updater);
  // The literal is split because a hex escape takes as many hex digits as follow it: in one piece
  // the E of ELF would become part of \x7f.
  const std::string fresh =
      "new image \x7f"
      "ELF";
  // The update is left empty because the new content comes from the bytes alone.
  auto done = updater->install(Update{}, span_of(fresh));
  ASSERT_TRUE(done.has_value()) << done.error();
  // The file the link names is replaced; the link stays a link.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(image), fresh);
  EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750) | fs::perms::group_exec);
  // Two entries are expected, the image and the link to it. A file used for writing the new image
  // next to the old one would be a third.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";

  // An image that is no longer there makes the install fail; it is not created anew. Without a
  // path at all, as in the case after it, there is nothing to replace, and the message says so.
  auto missing = make(BundleType::AppImage, "/dira/latest.json", temp.path() / "gone.AppImage");
  EXPECT_FALSE(missing->install(Update{}, span_of(fresh)).has_value());
  auto not_started_from_one = make(BundleType::AppImage);
  auto refused = not_started_from_one->install(Update{}, span_of(fresh));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "this copy is packaged as an AppImage but was not started from one");
}

TEST_F(UpdaterTest, DebAndRpmGoToThePackageToolThroughPkexec) {
  TempDir temp;
  const fs::path bin = temp.path() / "bin";
  const fs::path tmp = temp.path() / "tmp";
  fs::create_directories(tmp);
  const std::string record = (temp.path() / "record").string();
  // pkexec runs what it is given; the tools keep their arguments and the package they were shown.
  write_script(bin / "pkexec", "echo \"pkexec $*\" >> " + record + "\nexec \"$@\"\n");
  for (const char* tool : {"dpkg", "rpm"}) {
    // The second argument is the package's path. Its content is copied into the record while the
    // tool runs, because the updater deletes the file afterwards. The exit status comes from the
    // environment and is 0 when nothing is set.
    write_script(bin / tool,
                 fmt::format("echo \"{} $*\" >> {}\n"
                             "while read -r line; do echo \"$line\" >> {}; done < \"$2\"\n"
                             "exit ${{FAKE_TOOL_STATUS:-0}}\n",
                             tool, record, record));
  }
  ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  // Sends the updater's temporary package into a directory of the test's own, where a leftover can
  // be noticed.
  env.set("TMPDIR", tmp.string());

  struct Case {
    BundleType bundle;
    const char* tool;
    const char* option;
    const char* suffix;
  };
  for (const Case& c :
       {Case{BundleType::Deb, "dpkg", "-i", ".deb"}, Case{BundleType::Rpm, "rpm", "-U", ".rpm"}}) {
    SCOPED_TRACE(c.tool);
    // The scripts append, so without this the second case would also find the three lines of the
    // first.
    fs::remove(record);
    auto updater = make(c.bundle);
    ASSERT_TRUE(updater);
    // The line break at the end matters: the script's read loop would drop a last line without
    // one, and the record would have two lines instead of three.
    const std::string package = "the package\n";
    auto done = updater->install(Update{}, span_of(package));
    ASSERT_TRUE(done.has_value()) << done.error();
    auto lines = dira::testing::lines_of(read_file(record));
    ASSERT_EQ(lines.size(), 3u) << read_file(record);
    const std::string prefix =
        fmt::format("pkexec {} {} {}/tillerform-dira-update-", c.tool, c.option, tmp.string());
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.suffix)) << lines[0];
    // Cuts off "pkexec ", which is 7 characters long.
    EXPECT_EQ(lines[1], lines[0].substr(7));  // the tool saw the same arguments
    EXPECT_EQ(lines[2], "the package");
    EXPECT_TRUE(fs::is_empty(tmp)) << "the package file was left behind";

    // Refusing the administrator prompt, or a failing tool, fails the install.
    env.set("FAKE_TOOL_STATUS", "126");
    auto refused = updater->install(Update{}, span_of(package));
    env.unset("FAKE_TOOL_STATUS");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("pkexec {} failed with exit status: 126", c.tool));
    EXPECT_TRUE(fs::is_empty(tmp));
  }

  // The directory does not exist, so the search for pkexec finds nothing and starting it fails,
  // which is another message than that of a tool that ran and failed.
  env.set("PATH", (temp.path() / "nothing").string());
  auto no_pkexec = make(BundleType::Deb)->install(Update{}, span_of("x"));
  ASSERT_FALSE(no_pkexec.has_value());
  EXPECT_EQ(no_pkexec.error(), "cannot run pkexec: No such file or directory");
}

TEST_F(UpdaterTest, UnpackagedCopyCannotInstall) {
  auto refused = make(BundleType::Unknown)->install(Update{}, span_of("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "this copy was not installed from a package, so updates cannot be installed");
}

// ---- Package kind -----------------------------------------------------------------------------

TEST(BundleType, ReadFromTheSectionThePackagingStepWrites) {
  // The test program as built has not been through the packaging step, so it counts as unpackaged.
  // This is also the state from which the copies below start.
  EXPECT_EQ(read_bundle_type(), BundleType::Unknown);

  TempDir temp;
  // "snap" is a kind the reader does not know; it has to come out as unknown and not as an error.
  for (const auto& [kind, expected] :
       {std::pair{"deb", "deb"}, {"rpm", "rpm"}, {"appimage", "appimage"}, {"snap", "unknown"}}) {
    SCOPED_TRACE(kind);
    const fs::path copy = temp.path() / fmt::format("dira-{}", kind);
    // /proc/self/exe is the running test program. A copy is patched, since the file of a running
    // program cannot be written to.
    fs::copy_file("/proc/self/exe", copy);
    std::string section(kind);
    // The kind is padded with NULs to 16 bytes, so "deb" is followed by 13 of them, and the reader
    // has to stop at the first.
    section.resize(16, '\0');
    write_file(temp.path() / "kind.bin", section);
    // With a single file name objcopy rewrites that file in place, so the copy itself carries the
    // new section.
    auto patched = platform::process::Command("objcopy")
                       .arg("--update-section")
                       .arg(".dira_bundle_type=" + (temp.path() / "kind.bin").string())
                       .arg(copy.string())
                       .output();
    ASSERT_TRUE(patched.has_value()) << patched.error();
    ASSERT_TRUE(patched->status.success()) << patched->err;
    // With the variable set, the copy prints its kind during start-up and exits before gtest can
    // write anything, so its output is exactly the one word compared here.
    auto run = platform::process::Command(copy.string())
                   .set_env("DIRA_UPDATER_TEST_PRINT_BUNDLE", "1")
                   .output();
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->out, expected);
  }
}

}  // namespace
}  // namespace dira::shell
