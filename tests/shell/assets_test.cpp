/*
 * Checks how a requested address becomes a response: which stored file answers, with what status,
 * type and headers, and how hashes are merged into the content security policy. An in-memory table
 * of Brotli streams takes the place of the program's assets; the fixture fills it, serve_asset
 * reads it through the AssetProvider interface, and the tests compare the body with the table's
 * own decoded bytes. Hashes kept per page in that table end up in the policy header, while a
 * separate list of cases calls merge_policy directly.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

namespace dira::shell {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  // BrotliEncoderCompress takes size as the room in the buffer and writes back the length used, so
  // the buffer starts at the library's worst-case bound and is cut down afterwards.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                                    data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table of Brotli streams, decoded on every lookup into a buffer that starts at the
// stream's length and grows, as the program's own table does.
class MemoryAssets : public AssetProvider {
 public:
  void add(std::string key, std::vector<std::uint8_t> data,
           std::vector<PolicyHash> page_hashes = {}) {
    files_[key] = compress(data);
    if (!page_hashes.empty()) page_hashes_[key] = std::move(page_hashes);
  }
  std::size_t stored_size(const std::string& key) const { return files_.at(key).size(); }

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    const auto& stream = it->second;
    std::vector<std::uint8_t> out(stream.size());
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const std::uint8_t* in = stream.data();
    std::size_t in_left = stream.size();
    std::size_t produced = 0;
    BrotliDecoderResult result;
    do {
      // The extra 16 gives room even when the size is zero, where doubling alone would stay at
      // zero. A full 20-byte buffer becomes 56 bytes.
      if (produced == out.size()) out.resize(out.size() * 2 + 16);
      // Taken afresh on each round, since the resize may have moved the buffer. The input pointer
      // and in_left live outside the loop because the decoder advances them and goes on from
      // there.
      std::uint8_t* next = out.data() + produced;
      std::size_t out_left = out.size() - produced;
      result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
      produced = out.size() - out_left;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Input that ends too early leaves the loop as NEEDS_MORE_INPUT, so a truncated stream gives
    // no value, just like a corrupt one.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    out.resize(produced);
    return out;
  }

  // Hands out the compressed streams, unlike get, which decodes. The keys and spans point into
  // files_, so they hold only while the table lives and their entries are unchanged.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const override {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    for (const auto& [key, stream] : files_) out.emplace_back(key, stream);
    return out;
  }

  // The shared script hash comes first for whatever key is asked, known or not, followed by the
  // page's own hashes in the order they were given.
  std::vector<PolicyHash> policy_hashes(std::string_view key) const override {
    std::vector<PolicyHash> out{script_hash};
    if (auto it = page_hashes_.find(std::string(key)); it != page_hashes_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }

  PolicyHash script_hash{PolicyHash::Kind::Script, "'sha256-c2NyaXB0'"};

 private:
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::map<std::string, std::vector<PolicyHash>> page_hashes_;
};

constexpr std::string_view kOrigin = "dira://localhost";
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src ipc: http://ipc.localhost";

// The fixed seed gives the same bytes on each run. Random data does not compress, which is what
// makes the font's stream longer than the font.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

class ServeAsset : public ::testing::Test {
 protected:
  ServeAsset() {
    assets.add("/index.html", bytes("<html>index</html>"));
    assets.add("/assets/index-abc.js", bytes("console.log(1)"));
    assets.add("/assets/index-abc.css", bytes("body{}"));
    assets.add("/assets/font.woff2", font);
    assets.add("/docs.html", bytes("<html>docs</html>"),
               {{PolicyHash::Kind::Style, "'sha256-c3R5bGU='"}});
    assets.add("/guide/index.html", bytes("<html>guide</html>"));
    assets.add("/caf\xC3\xA9.css", bytes("cafe"));
    // The key is U+FFFD in UTF-8, the replacement character that %FF turns into, because a lone
    // 0xFF byte is not valid UTF-8.
    assets.add("/\xEF\xBF\xBD.css", bytes("replaced"));
  }

  std::optional<std::string> header(const AssetResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }

  // Initialised before the constructor body runs, which stores it in the table.
  std::vector<std::uint8_t> font = random_bytes(300);
  MemoryAssets assets;
};

TEST_F(ServeAsset, FindsFilesThroughThePathRulesAndFallbacks) {
  struct Case {
    std::string uri;
    std::string file;  // the key whose bytes answer
    std::string content_type;
  };
  const std::vector<Case> cases{
      {"dira://localhost", "/index.html", "text/html"},
      {"dira://localhost/", "/index.html", "text/html"},
      {"dira://localhost/index.html", "/index.html", "text/html"},
      {"dira://localhost/assets/index-abc.css/", "/assets/index-abc.css", "text/css"},
      {"dira://localhost/assets%2Findex-abc.css", "/assets/index-abc.css", "text/css"},
      {"dira://localhost/assets/index-abc.js?v=1#top", "/assets/index-abc.js", "text/javascript"},
      {"dira://localhost/assets/index-abc.js#a?b", "/assets/index-abc.js", "text/javascript"},
      // Unknown files get the document, typed after what was asked for.
      {"dira://localhost/assets/missing.css", "/index.html", "text/css"},
      {"dira://localhost/ASSETS/INDEX-ABC.CSS", "/index.html", "text/css"},
      {"dira://localhost/assets/font.woff2", "/assets/font.woff2", "text/html"},
      {"dira://localhost/docs", "/docs.html", "text/html"},
      {"dira://localhost/guide", "/guide/index.html", "text/html"},
      {"dira://localhost/caf%C3%A9.css", "/caf\xC3\xA9.css", "text/css"},
      {"dira://localhost/%FF.css", "/\xEF\xBF\xBD.css", "text/css"},
      // Addresses outside the origin have no path below it.
      {"https://elsewhere.example/assets/index-abc.css", "/index.html", "text/html"},
      {"dira://localhostile/assets/index-abc.css", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = serve_asset(assets, c.uri, kOrigin, kPolicy);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *assets.get(c.file));
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "dira://localhost");
    // The policy follows the file that answers, not the type reported: /assets/missing.css is
    // typed text/css but answered with /index.html, so it must carry the policy.
    EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), c.file.ends_with(".html"));
  }
}

TEST_F(ServeAsset, DocumentsCarryThePolicyWithTheirHashes) {
  auto index = serve_asset(assets, "dira://localhost/", kOrigin, kPolicy);
  EXPECT_EQ(header(index, "Content-Security-Policy"),
            std::string(kPolicy) + "; script-src 'self' 'sha256-c2NyaXB0'");

  // A fallback to the document is served under the document's policy.
  auto fallback = serve_asset(assets, "dira://localhost/assets/photo.png", kOrigin, kPolicy);
  EXPECT_EQ(header(fallback, "Content-Security-Policy"), header(index, "Content-Security-Policy"));

  auto docs = serve_asset(assets, "dira://localhost/docs", kOrigin, kPolicy);
  // The style hash joins the end of the existing style-src, in its old place, while script-src,
  // which kPolicy lacks, is added last.
  EXPECT_EQ(header(docs, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "
            "'sha256-c3R5bGU='; font-src 'self' data:; connect-src ipc: http://ipc.localhost; "
            "script-src 'self' 'sha256-c2NyaXB0'");
}

TEST_F(ServeAsset, StreamLongerThanItsFileDecodesToTheFile) {
  // Without this the test could pass on a stream shorter than its file and show nothing about the
  // longer case.
  ASSERT_GT(assets.stored_size("/assets/font.woff2"), font.size());
  auto r = serve_asset(assets, "dira://localhost/assets/font.woff2", kOrigin, kPolicy);
  EXPECT_EQ(r.body, font);
}

TEST(ServeAssetWithoutDocument, AnswersAssetNotFound) {
  MemoryAssets empty;
  empty.add("/assets/index-abc.css", bytes("body{}"));
  // Neither address has a file or a document to fall back on. The message names the path without
  // its outer slashes, so /nothing/ becomes nothing, and the bare root becomes index.html.
  for (auto [uri, text] : {std::pair{"dira://localhost/nothing/", "asset not found: nothing"},
                           std::pair{"dira://localhost/", "asset not found: index.html"}}) {
    auto r = serve_asset(empty, uri, kOrigin, kPolicy);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), text);
  }
}

TEST(MergePolicy, PutsHashesIntoTheirDirectives) {
  const PolicyHash script{PolicyHash::Kind::Script, "'sha256-A='"};
  const PolicyHash style{PolicyHash::Kind::Style, "'sha256-B='"};
  struct Case {
    std::string csp;
    std::vector<PolicyHash> hashes;
    std::string merged;
  };
  // An existing directive gets 'self' in front if it lacks it and the hash at the end, unless the
  // hash is already there; a missing directive is appended. Names match regardless of case and
  // keep their spelling, as Script-Src does. Stray blanks and empty directives are dropped even
  // when there are no hashes to merge.
  const std::vector<Case> cases{
      {"default-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-A='"},
      {"script-src https://cdn.example",
       {script},
       "script-src 'self' https://cdn.example 'sha256-A='"},
      {"script-src 'self' 'sha256-A='", {script}, "script-src 'self' 'sha256-A='"},
      {"style-src 'self' 'unsafe-inline'",
       {style, script},
       "style-src 'self' 'unsafe-inline' 'sha256-B='; script-src 'self' 'sha256-A='"},
      {"", {style}, "style-src 'self' 'sha256-B='"},
      {"  default-src   'self' ;; img-src data: ; ", {}, "default-src 'self'; img-src data:"},
      {"Script-Src https://a.example", {script}, "Script-Src 'self' https://a.example 'sha256-A='"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csp);
    EXPECT_EQ(merge_policy(c.csp, c.hashes), c.merged);
  }
}

}  // namespace
}  // namespace dira::shell
