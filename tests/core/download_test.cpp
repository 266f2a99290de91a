/*
 * Tests how a print file gets from a link to disk: the naming of files, job folders and part
 * files, the rule for which links may be fetched and which get the token, and the download itself.
 * The naming and link tests are plain tables of input and expected output. The download tests
 * share a fixture that runs real HTTP requests against local servers, one acting as the service
 * and one as a separate file host. They then look at three things: the error returned, the
 * requests the servers saw, and what is left at the destination and its part file.
 */
#include "dira-core/src/download.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>

#include "platform/text/utf8.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/raw_server.hpp"

namespace dira::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Forbidden characters become underscores one for one, then leading dots and outer whitespace go,
// and an empty result falls back to "model". The order shows in "../../etc/passwd": the slashes
// give ".._.._etc_passwd", and trimming the leading dots leaves "_.._etc_passwd". A trailing
// newline is replaced rather than trimmed, hence "cube.gcode_".
TEST(SafeFileName, ReplacesTrimsAndShortens) {
  const std::string long_stem(194, 'a');
  // The limit is 120 characters and the stem gives way, not the ending. The whole run
  // ".gcode.3mf.extra" is 16 characters, so 104 of the 130 stem letters stay. When the ending
  // alone is over the limit, as with "x." and 130 letters, the stem vanishes and the ending stays
  // uncut at 131.
  const std::string long_3mf = std::string(130, 'b') + ".gcode.3mf.extra";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"benchy.gcode", "benchy.gcode"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"a\"*/:<>?\\|b", "a_________b"},
      {"...", "model"},
      {" . ", "model"},
      {"", "model"},
      {"\xE2\x80\x83 ", "model"},  // an em space and a space
      {"cube.gcode\n", "cube.gcode_"},
      {"  cube.gcode  ", "cube.gcode"},
      {"..hidden", "hidden"},
      {"tab\there\x7F\xC2\x85", "tab_here__"},
      {"a/b c", "a_b c"},
      {"caf\xC3\xA9.gcode", "caf\xC3\xA9.gcode"},
      {long_stem + ".gcode", std::string(114, 'a') + ".gcode"},
      {long_3mf, std::string(104, 'b') + ".gcode.3mf.extra"},
      {std::string(130, 'c'), std::string(120, 'c')},
      {std::string(120, 'd') + ".gcode", std::string(114, 'd') + ".gcode"},
      {std::string(114, 'e') + ".gcode", std::string(114, 'e') + ".gcode"},
      {"x." + std::string(130, 'f'), "." + std::string(130, 'f')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
}

// The count limit of 120 is not enough here, because 100 characters of four bytes are already 400
// bytes. The cut must also fall between characters, or the name would stop being valid UTF-8.
TEST(SafeFileName, KeepsNamesOfWideCharactersWithinWhatTheFileSystemTakes) {
  // 100 characters of four bytes each: short enough by count, far too long for one file name.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xF0\x9F\x98\x80";
  const std::string name = safe_file_name(wide + ".gcode");
  EXPECT_LE(name.size(), 250u);
  EXPECT_TRUE(name.ends_with(".gcode"));
  EXPECT_TRUE(platform::text::is_valid(name));
  // The part file sits beside the final one and needs a legal name too. A name of 250 bytes
  // without an extension would gain the five bytes of ".part" and land exactly on 255.
  EXPECT_LE(part_path(fs::path("/x") / name).filename().string().size(), 255u);
}

TEST(JobFolderName, OneFolderPerIdThatStaysReadable) {
  const std::string slashed = job_folder_name("a/b");
  const std::string plain = job_folder_name("a_b");
  // The two ids clean to the same name; their folders still differ, and each id always gets the
  // same folder back.
  EXPECT_NE(slashed, plain);
  EXPECT_TRUE(slashed.starts_with("a_b-")) << slashed;
  EXPECT_TRUE(plain.starts_with("a_b-")) << plain;
  // Equal lengths for two ids that clean to the same "a_b" mean the part that tells them apart has
  // the same width in both.
  EXPECT_EQ(slashed.size(), plain.size());
  EXPECT_EQ(job_folder_name("a/b"), slashed);
  EXPECT_EQ(job_folder_name(".."), job_folder_name("..")) << "stable";
  // An id of only dots cleans to nothing, so the readable half becomes "model" and the folder
  // cannot point at a parent directory.
  EXPECT_TRUE(job_folder_name("..").starts_with("model-"));
  // A long id of wide characters keeps within one name and whole characters.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xF0\x9F\x98\x80";
  const std::string long_name = job_folder_name(wide);
  EXPECT_LE(long_name.size(), 250u);
  EXPECT_TRUE(platform::text::is_valid(long_name));
}

// Only the last extension is swapped, so "plate.gcode.3mf" keeps its ".gcode". A leading dot does
// not start an extension, a bare trailing dot counts as one, and a dot in a folder name such as
// "/j.d" is left alone.
TEST(PartPath, ReplacesTheExtensionOrAddsOne) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/j/benchy.gcode", "/j/benchy.part"},
      {"/j/plate.gcode.3mf", "/j/plate.gcode.part"},
      {"/j/benchy", "/j/benchy.part"},
      {"/j/.hidden", "/j/.hidden.part"},
      {"/j/a.", "/j/a.part"},
      {"/j.d/model", "/j.d/model.part"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_path(c.in), fs::path(c.out)) << c.in;
}

TEST(LinkAccess, HttpsTheServicesOriginAndLoopbackNamesOnly) {
  struct Case {
    const char* base;
    const char* link;
    LinkAccess access;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/f", {true, true}},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/f", {true, false}},
      {"https://tillerform.com", "https://tillerform.com:443/f", {true, true}},
      {"https://tillerform.com", "https://files.example.net/f", {true, false}},
      {"https://tillerform.com", "http://tillerform.com/f", {false, false}},
      {"http://service.lan:3000", "http://service.lan:3000/f", {true, true}},
      {"http://service.lan:3000", "http://SERVICE.lan:3000/f", {true, true}},
      {"http://service.lan:3000", "http://service.lan/f", {false, false}},
      {"https://tillerform.com", "http://localhost:9/f", {true, false}},
      {"https://tillerform.com", "http://[::1]/f", {true, false}},
      {"https://tillerform.com", "ftp://127.0.0.1/f", {true, false}},
      {"https://tillerform.com", "http://127.0.0.2/f", {false, false}},
      {"https://tillerform.com", "http://192.168.1.20/f", {false, false}},
      {"https://tillerform.com", "http://localhost.example/f", {false, false}},
  };
  for (const auto& c : cases) {
    // Both parses are dereferenced unchecked, so a row added to the table must hold absolute,
    // well-formed URLs.
    EXPECT_EQ(link_access(*platform::Url::parse(c.link), *platform::Url::parse(c.base)), c.access)
        << c.link << " from " << c.base;
  }
}

// The two servers listen on different ports and are therefore different origins, which is what
// lets the tests tell a request with the token from one without.
class Download : public ::testing::Test {
 protected:
  TempDir dir;
  platform::Runtime rt;
  fakes::FakeService service;
  fakes::FakeServer files;
  std::shared_ptr<ApiClient> api;
  // Initialised from dir, so it must stay declared after it. The fixture does not create the
  // folders above it; the download does, and several tests take a missing parent folder as proof
  // that it stopped before touching the disk.
  fs::path dest = dir.path() / "jobs" / "j1" / "benchy.gcode";

  void SetUp() override {
    api = *ApiClient::create(service.base_url(), "0.1.2");
    api->set_token("tok");
  }

  // Blocks the calling thread until the download ends. A test that has to act in the middle of one
  // runs this through std::async. The default chunk limit of 30 seconds keeps the stall timeout
  // out of tests that are not about it.
  std::expected<void, ApiError> download(const std::string& url,
                                         CancellationToken token = CancellationToken(),
                                         Duration chunk_limit = std::chrono::seconds(30)) {
    return rt.block_on(download_file(*api, url, dest, std::move(token), chunk_limit));
  }
};

TEST_F(Download, StoresTheFileAndSendsTheTokenOnlyToTheServicesOrigin) {
  files.on("GET", "/f/benchy.gcode", fakes::reply_text(200, "G28\n"));
  service.server().on("GET", "/f/benchy.gcode", fakes::reply_text(200, "G1 X1\n"));
  const int port = files.port();
  struct Case {
    std::string url;
    fakes::FakeServer* server;
    std::optional<std::string> authorization;
    std::string body;
  } cases[] = {
      {fmt::format("http://localhost:{}/f/benchy.gcode", port), &files, std::nullopt, "G28\n"},
      {fmt::format("http://127.0.0.1:{}/f/benchy.gcode", port), &files, std::nullopt, "G28\n"},
      {service.base_url() + "/f/benchy.gcode", &service.server(), "Bearer tok", "G1 X1\n"},
  };
  for (const auto& c : cases) {
    // Two cases share the file server, so earlier requests are dropped to make the count and the
    // first entry belong to this case alone. The destination is not removed between cases, so the
    // last one also shows an existing file being replaced by new content.
    c.server->clear_requests();
    ASSERT_TRUE(download(c.url).has_value()) << c.url;
    ASSERT_EQ(c.server->request_count(), 1u) << c.url;
    EXPECT_EQ(c.server->requests()[0].header("Authorization"), c.authorization) << c.url;
    EXPECT_EQ(read_file(dest), c.body) << c.url;
    EXPECT_FALSE(fs::exists(part_path(dest)));
  }
}

TEST_F(Download, RefusesBadLinksBeforeAnyRequest) {
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {fmt::format("http://127.0.0.2:{}/f", files.port()),
       "unexpected answer: refusing to download over http"},
      {"http://[::1", "unexpected answer: file url: invalid IPv6 address"},
      {"/relative/file.gcode", "unexpected answer: file url: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto got = download(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().kind(), ApiError::Kind::Unexpected);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // Bad links are turned down from the URL alone, before a connection or a folder is made.
  EXPECT_EQ(files.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(Download, EveryHopOfARedirectMeetsTheLinkRule) {
  // The link is on the service's own origin and leads on to plain http on a host that is
  // neither the service nor a loopback name: an IPv4-mapped address, which still reaches the
  // test's own server, so that any request it got would show.
  files.on("GET", "/f", fakes::reply_text(200, "M84\n"));
  const std::string foreign = fmt::format("http://[::ffff:127.0.0.1]:{}/f", files.port());
  service.server().on("GET", "/f/away", fakes::reply_headers(302, {{"Location", foreign}}));
  // The first link passes the rule, being on the service's origin, so this refusal can only come
  // from checking the redirect's target.
  auto away = download(service.base_url() + "/f/away");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind(), ApiError::Kind::Unexpected);
  EXPECT_EQ(away.error().text(), "unexpected answer: refusing to download over http");
  EXPECT_EQ(files.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dest.parent_path()));

  // A hop to a loopback name is as good as a link there, and the token stays behind.
  service.server().on("GET", "/f/near",
                      fakes::reply_headers(302, {{"Location", files.base_url() + "/f"}}));
  ASSERT_TRUE(download(service.base_url() + "/f/near"));
  EXPECT_EQ(read_file(dest), "M84\n");
  ASSERT_EQ(files.request_count(), 1u);
  EXPECT_FALSE(files.requests()[0].header("Authorization").has_value());
  EXPECT_EQ(service.server().requests().back().header("Authorization"), "Bearer tok");
}

// The replies come from the file server rather than the service, and a 401 from there still reads
// as unlinked. Only the generic Http error carries the status and the reply's body in its text.
TEST_F(Download, StatusesBecomeTheirErrors) {
  struct Case {
    int status;
    ApiError::Kind kind;
    std::string text;
  } cases[] = {
      {401, ApiError::Kind::Unlinked, "this computer was unlinked"},
      {403, ApiError::Kind::Gone, "gone"},
      {404, ApiError::Kind::NotFound, "not found"},
      {410, ApiError::Kind::Gone, "gone"},
      {500, ApiError::Kind::Http, "server answered 500: broken"},
  };
  for (const auto& c : cases) {
    files.on("GET", "/f", fakes::reply_text(c.status, "broken"));
    auto got = download(files.base_url() + "/f");
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind(), c.kind) << c.status;
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_FALSE(fs::exists(part_path(dest)));
  }
}

TEST_F(Download, AStallKeepsThePartFileAndTheNextAttemptStartsItAfresh) {
  fakes::StreamRoute stalling(200, "application/octet-stream");
  files.on("GET", "/f", stalling.handler());
  // The future is declared after the route it depends on. Its destructor waits for the task, so
  // even when an assertion returns early the route outlives the running download.
  auto running = std::async(std::launch::async, [&] {
    return download(files.base_url() + "/f", CancellationToken(), std::chrono::milliseconds(50));
  });
  auto stream = stalling.next();
  ASSERT_TRUE(stream);
  stream->push("G28\n");
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Io);
  EXPECT_EQ(got.error().text(), "the download stalled");
  EXPECT_EQ(read_file(part_path(dest)), "G28\n");
  EXPECT_FALSE(fs::exists(dest));

  files.on("GET", "/f", fakes::reply_text(200, "M104\n"));
  ASSERT_TRUE(download(files.base_url() + "/f").has_value());
  // The second body differs from the first so that resuming would show: appending to the kept part
  // file would give "G28\nM104\n".
  EXPECT_EQ(read_file(dest), "M104\n");
  EXPECT_FALSE(fs::exists(part_path(dest)));
}

TEST_F(Download, CancellingWhileAChunkIsAwaitedDeletesThePartFile) {
  fakes::StreamRoute stalling(200, "application/octet-stream");
  files.on("GET", "/f", stalling.handler());
  CancellationToken token;
  auto running =
      std::async(std::launch::async, [&] { return download(files.base_url() + "/f", token); });
  auto stream = stalling.next();
  ASSERT_TRUE(stream);
  stream->push("G28\n");
  // Waits until the four bytes of "G28\n" are on disk, so the cancel arrives while the next chunk
  // is awaited. The error_code overload is needed because the part file may not exist yet; it then
  // returns a huge value instead of throwing.
  ASSERT_TRUE(eventually([&] {
    std::error_code ignored;
    return fs::file_size(part_path(dest), ignored) == 4;
  }));
  // The download holds its own copy of the token, and cancelling this one reaches it. Unlike a
  // stall, a cancel removes the part file.
  token.cancel();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(part_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, CancellingWhileTheAnswerIsAwaitedCreatesNothing) {
  fakes::RawServer silent(fakes::RawServer::silent());
  CancellationToken token;
  auto running =
      std::async(std::launch::async, [&] { return download(silent.base_url() + "/f", token); });
  // Cancelling before the connection exists would test a different moment. With no answer
  // received, not even the job's folder may have been created.
  ASSERT_TRUE(silent.wait_for_connections(1));
  token.cancel();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(Download, BodyAndFileFailures) {
  files.on("GET", "/cut", fakes::truncated_body(100, "G28"));
  auto cut = download(files.base_url() + "/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ApiError::Kind::Network);

  // The job's folder cannot be made where a plain file stands.
  files.on("GET", "/f", fakes::reply_text(200, "G28\n"));
  // Clears whatever the cut download left, since its job folder would take the place of the plain
  // file needed here.
  fs::remove_all(dir.path() / "jobs");
  fs::create_directories(dir.path() / "jobs");
  std::ofstream(dir.path() / "jobs" / "j1") << "in the way";
  auto blocked = download(files.base_url() + "/f");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ApiError::Kind::Io);
  EXPECT_FALSE(blocked.error().text().empty());

  // A folder where the final file should go makes the rename fail.
  fs::remove(dir.path() / "jobs" / "j1");
  // Creating a child makes the destination itself a non-empty folder. The body arrives in full,
  // only the last step fails, and the part file stays.
  fs::create_directories(dest / "sub");
  auto taken = download(files.base_url() + "/f");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ApiError::Kind::Io);
  EXPECT_TRUE(fs::exists(part_path(dest)));
}

TEST_F(Download, ABigFileArrivesWhole) {
  constexpr std::uint64_t kSize = 24ull * 1024 * 1024;
  files.on("GET", "/big", fakes::big_body(kSize));
  ASSERT_TRUE(download(files.base_url() + "/big").has_value());
  EXPECT_EQ(fs::file_size(dest), kSize);
  fakes::Sha256 sum;
  std::ifstream in(dest, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  // The size, 24 MiB, is exactly 384 buffers, so one more read returns nothing and ends the loop.
  // Using gcount keeps that empty read, or a short one, from hashing stale bytes. The hash catches
  // chunks written twice or out of order, which the size alone could miss.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sum.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  EXPECT_EQ(sum.hex(), fakes::pattern_sha256(kSize));
}

}  // namespace
}  // namespace dira::core
