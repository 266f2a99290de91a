#include "app/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dira::app {

namespace {

using page_table::StoredFile;
using page_table::StoredHash;
using page_table::StoredPage;
using page_table::Table;

// The entry stored under exactly `key`, in a list sorted by key.
template <class Entry>
const Entry* find(std::span<const Entry> entries, std::string_view key) {
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const Entry& entry, std::string_view k) { return entry.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

// The buffer starts at the stream's size and grows as the decoder asks; an already compressed
// font may decode to fewer bytes than its stream holds, so nothing larger is assumed.
std::optional<std::vector<std::uint8_t>> decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 1));
  std::size_t in_left = stream.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t written = 0;
  for (;;) {
    std::size_t out_left = out.size() - written;
    std::uint8_t* next = out.data() + written;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    written = static_cast<std::size_t>(next - out.data());
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not one clean stream.
      if (in_left != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // An error, or a stream that ends before its last block.
    return std::nullopt;
  }
}

shell::PolicyHash to_policy(const StoredHash& hash) {
  return shell::PolicyHash{
      .kind = hash.style ? shell::PolicyHash::Kind::Style : shell::PolicyHash::Kind::Script,
      .source = std::string(hash.source)};
}

class PageAssets final : public shell::AssetProvider {
 public:
  explicit PageAssets(const Table& table) : table_(table) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const auto* file = find(table_.files, key);
    if (file == nullptr) return std::nullopt;
    return decode(file->stream);
  }

  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const override {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> all;
    all.reserve(table_.files.size());
    for (const auto& file : table_.files) {
      all.emplace_back(
          file.key,
          std::span(reinterpret_cast<const std::uint8_t*>(file.stream.data()), file.stream.size()));
    }
    return all;
  }

  std::vector<shell::PolicyHash> policy_hashes(std::string_view key) const override {
    std::vector<shell::PolicyHash> hashes;
    for (const auto& hash : table_.global_hashes) hashes.push_back(to_policy(hash));
    if (const auto* page = find(table_.pages, key)) {
      for (const auto& hash : page->hashes) hashes.push_back(to_policy(hash));
    }
    return hashes;
  }

 private:
  const Table& table_;
};

}  // namespace

std::unique_ptr<shell::AssetProvider> page_assets(const page_table::Table& table) {
  return std::make_unique<PageAssets>(table);
}

std::unique_ptr<shell::AssetProvider> embedded_assets() {
  return page_assets(page_table::kTable);
}

}  // namespace dira::app
