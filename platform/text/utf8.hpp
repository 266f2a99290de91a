// UTF-8 helpers for text that comes from outside: lossy decoding and cutting at characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace dira::platform::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (the maximal-subpart rule, as
// WHATWG's decoder and most libraries do it).
std::string decode_lossy(std::string_view bytes);

// The first `n` characters (Unicode scalar values) of valid UTF-8 text; shorter text stays whole.
std::string_view first_chars(std::string_view text, std::size_t n);

// Lossy decoding followed by `first_chars`, the common "start of an answer body" of error texts.
std::string lossy_prefix(std::string_view bytes, std::size_t n);

bool is_valid(std::string_view bytes);

// The character that starts at byte `at` of valid UTF-8 text: its scalar value and its length in
// bytes. No byte past the end of the text is read.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at);

// Valid UTF-8 text without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace dira::platform::text
