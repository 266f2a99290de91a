// Malformed JSON: every fault is refused with the reader's text, its category and the place where
// reading stopped, and nothing crashes on deep or truncated input.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/json/sample.hpp"

namespace {

using dira::platform::json::Category;
using dira::platform::json::category_name;
using dira::platform::json::read_record;
using sample::Sample;

// One input and the outcome expected when it is read as a Sample. The text holds the message and
// the place together, so a row fails if either one changes.
struct SyntaxCase {
  std::string_view name;
  // Rows with raw bytes use ordinary literals, since a raw literal would keep \xff as four
  // characters instead of one byte.
  std::string_view input;
  // Not compared when text is empty, so the value in those rows has no effect.
  Category category;
  std::string_view text;  // empty: the input reads
};

const SyntaxCase kSyntaxCases[] = {
    {"empty", "", Category::Eof, "EOF while parsing a value at line 1 column 0"},
    {"only blanks", " \t\r ", Category::Eof, "EOF while parsing a value at line 1 column 4"},
    {"open object", "{", Category::Eof, "EOF while parsing an object at line 1 column 1"},
    {"open string", R"({"text":"ab)", Category::Eof,
     "EOF while parsing a string at line 1 column 11"},
    {"open list", R"({"x":[1,2)", Category::Eof, "EOF while parsing a list at line 1 column 9"},
    {"open inner object", R"({"x":{"y":1)", Category::Eof,
     "EOF while parsing an object at line 1 column 11"},
    {"short hex escape", R"({"text":"\u12)", Category::Eof,
     "EOF while parsing a string at line 1 column 13"},
    {"open number", R"({"x":1.)", Category::Eof, "EOF while parsing a value at line 1 column 7"},
    {"open literal", R"({"x":nul)", Category::Eof, "EOF while parsing a value at line 1 column 8"},
    {"no colon", R"({"text" "a"})", Category::Syntax, "expected `:` at line 1 column 9"},
    {"no comma in object", R"({"text":"a" "count":1})", Category::Syntax,
     "expected `,` or `}` at line 1 column 13"},
    {"no comma in skipped object", R"({"x":{"y":1 "z":2}})", Category::Syntax,
     "expected `,` or `}` at line 1 column 13"},
    {"no comma in list", R"({"x":[1 2]})", Category::Syntax,
     "expected `,` or `]` at line 1 column 9"},
    {"number as key", R"({1:2})", Category::Syntax, "key must be a string at line 1 column 2"},
    {"number as skipped key", R"({"x":{1:2}})", Category::Syntax,
     "key must be a string at line 1 column 7"},
    {"trailing comma in object", R"({"text":"a",})", Category::Syntax,
     "trailing comma at line 1 column 13"},
    {"trailing comma after skipped value", R"({"x":[1],})", Category::Syntax,
     "trailing comma at line 1 column 10"},
    {"trailing comma in skipped list", R"({"x":[1,]})", Category::Syntax,
     "expected value at line 1 column 9"},
    {"missing value", R"({"x":})", Category::Syntax, "expected value at line 1 column 6"},
    {"a word", "x", Category::Syntax, "expected value at line 1 column 1"},
    {"word after the value", R"({"text":"a","count":1} x)", Category::Syntax,
     "trailing characters at line 1 column 24"},
    {"second value", R"({"text":"a","count":1}{})", Category::Syntax,
     "trailing characters at line 1 column 23"},
    {"blanks after the value", "{\"text\":\"a\",\"count\":1} \r\n\t", Category::Syntax, ""},
    {"unknown escape", R"({"text":"\q"})", Category::Syntax, "invalid escape at line 1 column 11"},
    {"bad hex escape", R"({"text":"\u12x4"})", Category::Syntax,
     "invalid escape at line 1 column 15"},
    {"leading surrogate at the end", R"({"text":"\ud800"})", Category::Syntax,
     "unexpected end of hex escape at line 1 column 16"},
    {"leading surrogate before another escape", R"({"text":"\ud800\n"})", Category::Syntax,
     "unexpected end of hex escape at line 1 column 17"},
    {"lone trailing surrogate", R"({"text":"\udc00"})", Category::Syntax,
     "lone leading surrogate in hex escape at line 1 column 15"},
    {"leading surrogate before a letter", R"({"text":"\ud800\u0041"})", Category::Syntax,
     "lone leading surrogate in hex escape at line 1 column 21"},
    {"lone surrogate in a skipped string", R"({"x":"\ud800","text":"a","count":1})",
     Category::Syntax, ""},
    {"tab in a string", "{\"text\":\"a\tb\"}", Category::Syntax,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    {"control character in a skipped string", "{\"x\":\"\x01\"}", Category::Syntax,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
    {"invalid byte", "{\"text\":\"\xff\"}", Category::Syntax,
     "invalid unicode code point at line 1 column 11"},
    {"overlong form", "{\"text\":\"\xc0\xaf\"}", Category::Syntax,
     "invalid unicode code point at line 1 column 12"},
    {"encoded surrogate", "{\"text\":\"\xed\xa0\x80\"}", Category::Syntax,
     "invalid unicode code point at line 1 column 13"},
    {"cut sequence", "{\"text\":\"\xe2\x82\"}", Category::Syntax,
     "invalid unicode code point at line 1 column 12"},
    {"beyond U+10FFFF", "{\"text\":\"\xf4\x90\x80\x80\"}", Category::Syntax,
     "invalid unicode code point at line 1 column 14"},
    {"invalid byte in a key", "{\"\xff\":1}", Category::Syntax,
     "invalid unicode code point at line 1 column 4"},
    {"invalid byte in a skipped string", "{\"x\":\"\xff\"}", Category::Syntax,
     "invalid unicode code point at line 1 column 8"},
    {"invalid byte outside a string", "{\"text\":\xff}", Category::Syntax,
     "expected value at line 1 column 9"},
    {"leading zero", R"({"x":01})", Category::Syntax, "invalid number at line 1 column 7"},
    {"no fraction digits", R"({"x":1.})", Category::Syntax, "invalid number at line 1 column 8"},
    {"lone minus", R"({"x":-})", Category::Syntax, "invalid number at line 1 column 7"},
    {"no exponent digits", R"({"x":1e})", Category::Syntax, "invalid number at line 1 column 8"},
    {"huge number", R"({"count":1e400})", Category::Syntax,
     "number out of range at line 1 column 14"},
    {"huge negative number", R"({"count":-1e400})", Category::Syntax,
     "number out of range at line 1 column 15"},
    {"huge number skipped", R"({"x":1e400,"text":"a","count":1})", Category::Syntax, ""},
    {"misspelt literal", R"({"x":tru})", Category::Syntax, "expected ident at line 1 column 9"},
};

TEST(JsonReader, RefusesMalformedText) {
  for (const auto& c : kSyntaxCases) {
    // Adds the row's name to any failure below, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    const auto result = read_record<Sample>(c.input);
    if (c.text.empty()) {
      // The streamed error() is evaluated only when the check fails, so it is not called on a
      // result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().text();
      continue;
    }
    // ASSERT rather than EXPECT, because error() may only be used when there is no value. The
    // first malformed row that is accepted therefore ends the test, and later rows do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(result.error().category, c.category);
  }
}

TEST(JsonReader, PlacesErrorsOnLaterLines) {
  const auto result = read_record<Sample>("{\n  \"text\": \"a\",\n  \"count\": true\n}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "invalid type: boolean `true`, expected u64");
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 15u);
  EXPECT_EQ(category_name(result.error().category), "Data");
}

TEST(JsonReader, LimitsNestingWithoutCrashing) {
  // Puts the given number of open lists under "x". The unclosed form ends right after the last
  // bracket, so it is both too deep and cut short.
  auto nested = [](int levels, bool closed) {
    std::string text = R"({"x":)" + std::string(levels, '[');
    if (closed) text += std::string(levels, ']') + R"(,"text":"a","count":1})";
    return text;
  };
  // The record's own object is the first of the 127 levels that are allowed.
  EXPECT_TRUE(read_record<Sample>(nested(126, true)).has_value());
  // The prefix {"x": is 5 bytes long, so the 127th bracket, which opens level 128, is byte 132.
  // Reading stops there whatever follows, so all three inputs give the same text, and the unclosed
  // one reports the limit and not an end of input.
  for (const auto& text : {nested(127, true), nested(10'000, true), nested(10'000, false)}) {
    const auto result = read_record<Sample>(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "recursion limit exceeded at line 1 column 132");
  }
  // A map is expected at the top, so the first bracket is refused for its type before it is
  // consumed. That gives column 0, and the depth never matters.
  const auto top = read_record<std::map<std::string, std::string>>(std::string(10'000, '['));
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().text(), "invalid type: sequence, expected a map at line 1 column 0");
}

// The text is a single object, so no shorter prefix can be complete. The cuts fall inside escapes,
// between the two halves of a surrogate pair, within multi-byte characters, numbers and literals,
// and each must count as missing input and not as a syntax error.
TEST(JsonReader, EveryTruncationIsAnEndOfInput) {
  // The count is 2^64 - 1, the largest u64, so the whole text also checks the upper end of that
  // range.
  const std::string text =
      R"({"text":"\u00e9\ud83d\ude00 é😀","count":18446744073709551615,"ratio":-2.5e-3,)"
      R"("flag":false,"colour":{"blue":null},"inner":["n",80],)"
      R"("list":[{"name":"x","port":null}],"names":{"k":"v"},)"
      R"("skipped":[true,null,-0.5E+2,{"a":"\"\\\/\b\f\n\r\t"}]})";
  // The whole text has to read first. If it lacked its own end, every prefix would still give Eof
  // and the loop would prove nothing.
  ASSERT_TRUE(read_record<Sample>(text).has_value());
  for (std::size_t length = 0; length < text.size(); ++length) {
    // The view stops inside the longer text with no null after it, so the reader has to go by the
    // length. Reading one byte too far would find the rest of the text.
    const auto result = read_record<Sample>(std::string_view(text).substr(0, length));
    ASSERT_FALSE(result.has_value()) << length;
    EXPECT_EQ(result.error().category, Category::Eof) << length << ": " << result.error().text();
  }
}

}  // namespace
