// Build-time tool: turns the page's output folder into the C++ source of the embedded asset table
// (every file Brotli-compressed, keyed by its URL path) with the policy hashes of its scripts.
//
//   dira_asset_table <page folder> <output .cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct File {
  std::string key;
  std::string stream;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One complete stream at the best quality. The window is pinned to 2^22 bytes: the encoder would
// otherwise pick a smaller one for small files, and the decoder's memory then depends on the file.
std::optional<std::string> compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the form a content-security policy names a script or style by.
std::string policy_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return fmt::format("'sha256-{}'", base64);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The bodies of the document's inline scripts: <script> elements without a src attribute. The
// page's own build writes plain markup, so a tag reader is enough; no HTML parser is needed.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  auto lower = std::string(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t at = 0;
  for (;;) {
    const auto open = lower.find("<script", at);
    if (open == std::string::npos) break;
    const auto after_name = open + 7;
    if (after_name < lower.size() && !is_space(lower[after_name]) && lower[after_name] != '>') {
      at = after_name;
      continue;
    }
    const auto tag_end = lower.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const auto close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string_view attributes(lower.data() + after_name, tag_end - after_name);
    bool has_src = false;
    for (auto pos = attributes.find("src"); pos != std::string_view::npos;
         pos = attributes.find("src", pos + 1)) {
      const bool starts = pos == 0 || is_space(attributes[pos - 1]);
      auto next = pos + 3;
      while (next < attributes.size() && is_space(attributes[next])) ++next;
      const bool ends = next == attributes.size() || attributes[next] == '=' ||
                        attributes[next] == '/' || is_space(attributes[next]);
      if (starts && ends) has_src = true;
    }
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

// A C++ string literal of arbitrary bytes, split over lines. Every byte is an octal escape of
// three digits, so no escape can swallow the character after it.
void write_bytes(std::string& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 40;
  if (bytes.empty()) {
    out += "\"\"";
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); i += kPerLine) {
    out += "\n    \"";
    for (auto c : bytes.substr(i, kPerLine)) {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    }
    out += '"';
  }
}

// A literal for a key or a hash source: these are printable ASCII in practice, but anything else
// is escaped all the same.
std::string text_literal(std::string_view text) {
  std::string out = "\"";
  for (auto c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?' || u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int fail(const std::string& message) {
  std::fputs(fmt::format("dira_asset_table: {}\n", message).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: dira_asset_table <page folder> <output .cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code error;
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  if (error) return fail(fmt::format("can't read {}: {}", root.string(), error.message()));
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) return fail(fmt::format("{} holds no files", root.string()));

  std::vector<File> files;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& path : paths) {
    auto data = read_file(path);
    if (!data) return fail(fmt::format("can't read {}", path.string()));
    const auto key = "/" + path.lexically_relative(root).generic_string();
    auto stream = compress(*data);
    if (!stream) return fail(fmt::format("can't compress {}", key));
    const auto extension = path.extension().string();
    // The scripts a document loads from files are allowed for every document; an inline
    // script only for the document that holds it.
    if (extension == ".js" || extension == ".mjs") global_hashes.push_back(policy_source(*data));
    if (extension == ".html") {
      auto& own = page_hashes[key];
      for (auto script : inline_scripts(*data)) own.push_back(policy_source(script));
    }
    files.push_back(File{key, std::move(*stream)});
  }

  // The program finds a key by binary search over the bytes of the keys; the page lists come
  // out of the map in that order already.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::string out =
      "// Generated by dira_asset_table from the page's built files; do not edit.\n"
      "#include \"app/assets/page_table.hpp\"\n\n"
      "namespace dira::app::page_table {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += fmt::format("// {}\nconstexpr char kStream{}[] =", files[i].key, i);
    write_bytes(out, files[i].stream);
    out += ";\n\n";
  }
  out += "constexpr StoredFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += fmt::format("    {{{}, {{kStream{}, {}}}}},\n", text_literal(files[i].key), i,
                       files[i].stream.size());
  }
  out += "};\n\n";
  out += "constexpr StoredHash kGlobalHashes[] = {\n";
  for (const auto& h : global_hashes) out += fmt::format("    {{false, {}}},\n", text_literal(h));
  if (global_hashes.empty()) out += "    {false, {}},\n";
  out += "};\n\n";
  std::size_t page = 0;
  for (const auto& [key, hashes] : page_hashes) {
    out += fmt::format("constexpr StoredHash kPageHashes{}[] = {{\n", page++);
    for (const auto& h : hashes) out += fmt::format("    {{false, {}}},\n", text_literal(h));
    if (hashes.empty()) out += "    {false, {}},\n";
    out += "};\n";
  }
  out += "\nconstexpr StoredPage kPages[] = {\n";
  page = 0;
  for (const auto& [key, hashes] : page_hashes) {
    out += fmt::format("    {{{}, {{kPageHashes{}, {}}}}},\n", text_literal(key), page++,
                       hashes.size());
  }
  if (page_hashes.empty()) out += "    {{}, {}},\n";
  out += "};\n\n";
  out += "}  // namespace\n\n";
  out += fmt::format(
      "const Table kTable{{\n"
      "    .files = std::span<const StoredFile>(kFiles, {}),\n"
      "    .global_hashes = std::span<const StoredHash>(kGlobalHashes, {}),\n"
      "    .pages = std::span<const StoredPage>(kPages, {}),\n"
      "}};\n\n}}  // namespace dira::app::page_table\n",
      files.size(), global_hashes.size(), page_hashes.size());

  // Written beside the target and moved over it, so an interrupted build leaves no half table.
  const auto partial = output.string() + ".part";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) return fail(fmt::format("can't write {}", partial));
  }
  fs::rename(partial, output, error);
  if (error) return fail(fmt::format("can't write {}: {}", output.string(), error.message()));
  return 0;
}
