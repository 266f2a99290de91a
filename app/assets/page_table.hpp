// The shape of the generated asset table: the page's files as Brotli streams under their URL
// paths, the policy hashes of its scripts, and the slots that find a key in one step.
#pragma once

#include <cstdint>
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

// Each slot table has a power-of-two size; a slot holds an index into its list plus one, or 0.
struct Table {
  std::span<const StoredFile> files{};
  std::span<const std::uint16_t> file_slots{};
  std::uint64_t file_seed = 0;
  std::span<const StoredHash> global_hashes{};
  std::span<const StoredPage> pages{};
  std::span<const std::uint16_t> page_slots{};
  std::uint64_t page_seed = 0;
};

extern const Table kTable;

}  // namespace dira::app::page_table
