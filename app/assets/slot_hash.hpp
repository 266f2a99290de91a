// The hash that places a key in the asset table's slots; the build-time generator and the
// program's lookup must agree on it, so both include this one definition.
#pragma once

#include <cstdint>
#include <string_view>

namespace dira::app {

// FNV-1a over the key's bytes, started from the seed the generator found for the table.
constexpr std::uint64_t slot_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t hash = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  // FNV's low bits mix poorly for keys that differ only at their end; fold the high half in.
  return hash ^ (hash >> 29);
}

}  // namespace dira::app
