/*
 * Checks text helpers that fold, compare and classify ASCII and leave other bytes as they are, and
 * a literal search and replace that goes through its text once.
 */
#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include "platform/text/replace.hpp"

namespace dira::platform::text {
namespace {

TEST(Ascii, FoldsAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("WWW-Authenticate \xC3\x89"), "www-authenticate \xC3\x89");
  // C3 89 and C3 A9 are the UTF-8 forms of a capital and a small e with acute; they differ because
  // bytes beyond ASCII are not folded.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"HTTPS", "https", true},
      {"Digest", "dIGEST", true},
      {"", "", true},
      {"http", "https", false},
      {"%2E", "%2e", true},
      {"\xC3\x89", "\xC3\xA9", false},
      {"WWW-AUTHENTICATE", "www-authenticate", true},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Ascii, VisibleTextIsTabsAndPrintableAscii) {
  EXPECT_TRUE(is_visible_ascii("Digest realm=\"Printer API\"\t~"));
  EXPECT_TRUE(is_visible_ascii(""));
  const std::string_view bad_texts[] = {"a\nb", std::string_view("a\0b", 3), "\x7F", "caf\xC3\xA9"};
  for (const auto bad : bad_texts) {
    EXPECT_FALSE(is_visible_ascii(bad)) << bad;
  }
}

TEST(Replace, ReplacesLeftToRightWithoutOverlapOrRescanning) {
  // In "aaa" the first two letters are used up, which leaves "ba". Inserted text is not searched
  // again, so "x" to "xx" ends after one step, and an empty search text changes nothing.
  struct Case {
    std::string_view text, from, to, out;
  } cases[] = {
      {"a{{x}}b{{x}}", "{{x}}", "1", "a1b1"},
      {"aaa", "aa", "b", "ba"},
      {"x", "x", "xx", "xx"},
      {"Octo\\.Print\\\\2", "\\.", ".", "Octo.Print\\\\2"},
      {"none", "z", "y", "none"},
      {"abc", "", "-", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

}  // namespace
}  // namespace dira::platform::text
