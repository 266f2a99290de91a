/*
 * Walks UTF-8 one sequence at a time. Decoding and validation share `sequence_at`, which checks
 * the bytes in full; the functions that cut, read and trim go by lead and continuation bits alone,
 * so they need text that is already valid. `lossy_prefix` meets that need by decoding before it
 * cuts.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>

namespace dira::platform::text {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the number of bytes that
// form the maximal invalid subpart to replace by one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  // These bounds hold for the second byte only. Narrowing them after some leads shuts out overlong
  // forms, surrogates and values above U+10FFFF: E0 80 80 fails at k = 1, since 0x80 is below
  // 0xA0.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      // The bytes so far were a good start cut short, so they are replaced together: E2 82 at the
      // end gives bad = 2 and one U+FFFD.
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, so the caller reads it again as a possible start: E2 41
      // gives one U+FFFD and then "A".
      bad = k;
      return 0;
    }
  }
  return len;
}

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    if (const auto len = sequence_at(bytes, i, bad)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const auto len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Continuation bytes (10xxxxxx) go with their lead byte, so the cut falls between characters.
    ++i;
    while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The mask keeps the lead's payload bits. For E2 82 AC the length is 3, the mask 0x0F and the
  // start value 2; the other two bytes add six bits each, making 0x20AC.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3F);
  }
  return {c, length};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = code_point_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Backs up to the lead byte of the last character, since white space such as U+3000 takes
    // several bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string lossy_prefix(std::string_view bytes, std::size_t n) {
  // The decoded string is a temporary that ends with this statement, so the view into it has to be
  // copied here.
  return std::string(first_chars(decode_lossy(bytes), n));
}

}  // namespace dira::platform::text
