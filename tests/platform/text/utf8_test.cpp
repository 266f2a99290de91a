/*
 * Checks the UTF-8 helpers that repair, cut, decode and trim text. The first table serves two
 * functions at once, because a text is valid exactly when lossy decoding returns it unchanged.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace dira::platform::text {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  // E2 82 is a correct start that lacks its last byte, so both bytes share one replacement. In ED
  // A0 80 the A0 may not follow ED, so no byte belongs to a longer correct start and each is
  // replaced by itself.
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       "\uFFFD"
       "A"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate is three bad bytes
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, CutsAtCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";
  // The limit counts characters: 300 of them at two bytes each make 600 bytes.
  EXPECT_EQ(first_chars(body, 300).size(), 600u);
  EXPECT_EQ(first_chars("short", 300), "short");
  // The bad byte counts towards the limit of 3 and comes out as U+FFFD. The literal is split
  // because \xFF would otherwise take the c and d as further hex digits.
  EXPECT_EQ(lossy_prefix("ab\xFF"
                         "cd",
                         3),
            "ab\uFFFD");
}

TEST(Utf8, DecodesOneCharacterAtAByte) {
  // The position is a byte offset and the length is in bytes, so adding the two gives the start of
  // the next character: 1 + 2 = 3 for the second case.
  struct Case {
    std::string_view text;
    std::size_t at;
    char32_t value;
    std::size_t length;
  } cases[] = {
      {"a", 0, U'a', 1},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE3\x80\x80", 0, 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_at(c.text, c.at), std::pair(c.value, c.length)) << c.text;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80\xC2\xA0name\xE2\x80\xA8\xC2\x85", "name"},  // U+3000 U+00A0, U+2028 U+0085
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},                  // U+200B is no White_Space
      {"\xC3\xA9", "\xC3\xA9"},
      {"x\xE2\x80\x8A", "x"},  // U+200A, the last of the spaces block
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dira::platform::text
