// ASCII-only case folding and checks, for protocol words (header names, schemes, state words)
// whose case rules never depend on the user's locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace dira::platform::text {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A to Z lowered; every other byte, UTF-8 included, stays as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when lowered as by `ascii_lower`.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Only tabs and printable ASCII: what a header value may hold to be read as text.
inline bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace dira::platform::text
