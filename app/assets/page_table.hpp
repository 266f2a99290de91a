// The shape of the generated asset table: the page's files as Brotli streams under their URL
// paths and the policy hashes of its scripts, each list sorted by key for a binary search.
#pragma once

#include <span>
#include <string_view>

namespace dira::app::page_table {

struct StoredFile {
  std::string_view key{};
  std::string_view stream{};  // One complete Brotli stream of the file's bytes.
};

struct StoredHash {
  bool style = false;  // A style hash; otherwise a script hash.
  std::string_view source{};
};

struct StoredPage {
  std::string_view key{};
  std::span<const StoredHash> hashes{};
};

// `files` and `pages` are in ascending order of their keys' bytes, each key once.
struct Table {
  std::span<const StoredFile> files{};
  std::span<const StoredHash> global_hashes{};
  std::span<const StoredPage> pages{};
};

extern const Table kTable;

}  // namespace dira::app::page_table
