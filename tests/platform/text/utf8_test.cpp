#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace dira::platform::text {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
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
  EXPECT_EQ(first_chars(body, 300).size(), 600u);
  EXPECT_EQ(first_chars("short", 300), "short");
  EXPECT_EQ(lossy_prefix("ab\xFF"
                         "cd",
                         3),
            "ab\uFFFD");
}

}  // namespace
}  // namespace dira::platform::text
