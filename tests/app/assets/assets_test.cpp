// The embedded page table holds every built file of the page under its URL path, each decoding
// to exactly the file's bytes, with the policy hash of the page's script beside it.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/assets/assets.hpp"

namespace dira::app {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every built file of the page by its key, read from the copy the table was made from.
std::map<std::string, Bytes> built_files() {
  const fs::path root = DIRA_PAGE_FILES;
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files["/" + entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

std::string sha256_source(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, length)));
  return "'sha256-" + base64 + "'";
}

class EmbeddedAssets : public ::testing::Test {
 protected:
  std::unique_ptr<shell::AssetProvider> assets = embedded_assets();
  std::map<std::string, Bytes> files = built_files();
};

TEST_F(EmbeddedAssets, HoldTheDocumentOneScriptOneStylesheetAndTheFonts) {
  const std::regex script(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)");
  const std::regex style(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)");
  const std::regex font(
      R"(/assets/alegreya-sans-(cyrillic|cyrillic-ext|greek|greek-ext|latin|latin-ext|vietnamese)-(400|500|700|800)-normal-[A-Za-z0-9_-]{8}\.(woff2|woff))");
  int scripts = 0, styles = 0, fonts = 0;
  std::vector<std::string> keys;
  for (const auto& [key, stream] : assets->iter()) {
    keys.emplace_back(key);
    scripts += std::regex_match(keys.back(), script);
    styles += std::regex_match(keys.back(), style);
    fonts += std::regex_match(keys.back(), font);
  }
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "/index.html"), 1);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(fonts, 56);
  EXPECT_EQ(keys.size(), 59u);
  std::vector<std::string> built;
  for (const auto& [key, bytes] : files) built.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, built);
}

TEST_F(EmbeddedAssets, EveryEntryDecodesToItsFileFromOneStreamWithAFourMebibyteWindow) {
  ASSERT_FALSE(files.empty());
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const auto decoded = assets->get(key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == bytes);
  }
  for (const auto& [key, stream] : assets->iter()) {
    SCOPED_TRACE(std::string(key));
    // The stream header's window bits: a set first bit, then 5 for 2^22 (WBITS 17 + 5).
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0] & 0x0f, 0x0b);
  }
}

TEST_F(EmbeddedAssets, AStreamLongerThanItsFileStillDecodesToExactlyTheFile) {
  bool seen = false;
  for (const auto& [key, stream] : assets->iter()) {
    const auto& file = files.at(std::string(key));
    if (stream.size() <= file.size()) continue;
    seen = true;
    EXPECT_EQ(assets->get(key), file) << key;
  }
  EXPECT_TRUE(seen) << "no font was stored larger than itself; nothing checked";
}

TEST_F(EmbeddedAssets, KeysMatchOnlyByteForByte) {
  for (const auto* absent :
       {"/INDEX.HTML", "index.html", "/index.html/", "/", "", "/index", "/assets/", "/index.htm"}) {
    EXPECT_FALSE(assets->get(absent).has_value()) << absent;
  }
}

TEST_F(EmbeddedAssets, EveryDocumentGetsTheScriptHashAndNothingElse) {
  std::string script;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js")) script = key;
  }
  ASSERT_FALSE(script.empty());
  const auto expected = sha256_source(files.at(script));
  ASSERT_EQ(expected.size(), 53u);
  for (const auto* document : {"/index.html", "/other.html"}) {
    SCOPED_TRACE(document);
    const auto hashes = assets->policy_hashes(document);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, shell::PolicyHash::Kind::Script);
    EXPECT_EQ(hashes[0].source, expected);
  }
}

// A small table of our own shows what the built one cannot: entries whose streams are broken.
TEST(PageAssets, AnEntryThatFailsToDecodeIsAbsent) {
  // A complete stream of "hi", the same cut short, and the same with a byte after its end.
  static constexpr char kGood[] = "\x8b\x00\x80\x68\x69\x03";
  // In the order of their keys, as the generator writes them.
  static constexpr page_table::StoredFile kFiles[] = {
      {"/cut", {kGood, 4}},
      {"/empty", {}},
      {"/good", {kGood, 6}},
      {"/trailing", {kGood, 7}},
  };
  const page_table::Table table{.files = kFiles};
  const auto assets = page_assets(table);
  EXPECT_EQ(assets->get("/good"), (Bytes{'h', 'i'}));
  EXPECT_FALSE(assets->get("/cut").has_value());
  EXPECT_FALSE(assets->get("/trailing").has_value());
  EXPECT_FALSE(assets->get("/empty").has_value());
  EXPECT_FALSE(assets->get("/missing").has_value());
  EXPECT_TRUE(assets->policy_hashes("/index.html").empty());
}

}  // namespace
}  // namespace dira::app
