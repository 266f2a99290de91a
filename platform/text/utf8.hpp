// UTF-8 helpers for text that comes from outside: lossy decoding and cutting at characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dira::platform::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (the maximal-subpart rule, as
// WHATWG's decoder and most libraries do it).
std::string decode_lossy(std::string_view bytes);

// The first `n` characters (Unicode scalar values) of valid UTF-8 text; shorter text stays whole.
std::string_view first_chars(std::string_view text, std::size_t n);

// Lossy decoding followed by `first_chars`, the common "start of an answer body" of error texts.
std::string lossy_prefix(std::string_view bytes, std::size_t n);

bool is_valid(std::string_view bytes);

}  // namespace dira::platform::text
