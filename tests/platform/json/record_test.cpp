// Records read from their object and array forms: values of every field type, the field
// policies, and the exact texts of well-formed input of the wrong shape.
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/json/sample.hpp"

namespace {

using dira::platform::json::Category;
using dira::platform::json::read_record;
using sample::Colour;
using sample::Inner;
using sample::Sample;

// Sets just the two required fields, so whatever else an expected value built on it holds comes
// from the initialisers of Sample. That includes the names map with its "default" entry: a case
// that compares with minimal() also checks that an absent names key leaves that entry alone.
Sample minimal() {
  Sample s;
  s.text = "a";
  s.count = 1;
  return s;
}

// The views point at string literals, which outlive the table; the expected record is held by
// value.
struct ReadCase {
  std::string_view name;
  std::string_view input;
  Sample want;
};

// In "every field" the count is 2^64 - 1, which would not survive a trip through a double, and the
// port is 2^16 - 1, the largest a uint16_t holds. The list there mixes both forms of Inner:
// ["y",1] fills name and port by position. An empty optional in an expected value means that the
// key was absent, was null, or was cut off the end of a short array.
const ReadCase kReadCases[] = {
    {"required fields only", R"({"text":"a","count":1})", minimal()},
    {"every field",
     R"({"text":"t","count":18446744073709551615,"ratio":-2.5e-3,"flag":false,"colour":"blue",)"
     R"("inner":{"name":"n","port":65535},"list":[{"name":"x"},["y",1]],"names":{"k":"v"}})",
     Sample{.text = "t",
            .count = 18446744073709551615u,
            .ratio = -0.0025,
            .flag = false,
            .colour = Colour::Blue,
            .inner = Inner{"n", 65535},
            .list = {Inner{"x", {}}, Inner{"y", 1}},
            .names = {{"k", "v"}}}},
    {"nulls leave optional fields empty",
     R"({"text":"a","count":1,"ratio":null,"flag":null,"colour":null,"inner":null})", minimal()},
    {"unknown keys with nested values",
     R"({"zzz":{"a":[1,{"b":null,"c":[true,false,"s\u00e9",-1.5e10]}]},"text":"a",)"
     R"("count":1,"yyy":[],"www":{}})",
     minimal()},
    {"variant as an object", R"({"colour":{"green":null},"text":"a","count":1})",
     [] {
       // An object with the variant's name as its one key and null as its value must read the same
       // as the plain string "green".
       auto s = minimal();
       s.colour = Colour::Green;
       return s;
     }()},
    {"escapes decoded", R"({"text":"\u00e9\ud83d\ude00\n\/\"","count":1})",
     [] {
       auto s = minimal();
       s.text = "\u00e9\U0001F600\n/\"";
       return s;
     }()},
    {"escaped key", R"({"t\u0065xt":"a","count":1})", minimal()},
    {"integers as doubles", R"({"text":"a","count":1,"ratio":-3})",
     [] {
       // The input has no fraction or exponent, yet a double field takes it. The reverse does not
       // hold: 1.0 for a u64 is refused in the error table.
       auto s = minimal();
       s.ratio = -3.0;
       return s;
     }()},
    {"blanks everywhere", " \r\n\t{ \"text\" : \"a\" ,\n \"count\" : 1 } \n", minimal()},
    {"repeated name in a map: the later wins",
     R"({"text":"a","count":1,"names":{"k":"1","k":"2"}})",
     [] {
       // Assigning drops the "default" entry that minimal() carries, so the case also shows that
       // names from the input replace the default map instead of being merged into it.
       auto s = minimal();
       s.names = {{"k", "2"}};
       return s;
     }()},
    {"array form", R"(["a",1,0.5,true,"red",["n"],[],{"k":"v"}])",
     Sample{.text = "a",
            .count = 1,
            .ratio = 0.5,
            .flag = true,
            .colour = Colour::Red,
            .inner = Inner{"n", {}},
            .list = {},
            .names = {{"k", "v"}}}},
};

TEST(JsonRecord, ReadsEveryFieldType) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const auto result = read_record<Sample>(c.input);
    // A failed ASSERT returns from the test, so *result below is not reached without a value; the
    // cases after the failing one do not run.
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // Equality covers all eight fields, so a field that the input should have left alone fails the
    // case as well.
    EXPECT_TRUE(*result == c.want);
  }
}

struct ErrorCase {
  std::string_view name;
  std::string_view input;
  std::string_view text;
};

// Columns count from 1. In {"text":"a","text":"b","count":1} the second key spans columns 13 to
// 18, so the duplicate is reported at 18, its closing quote. A scalar of the wrong type is
// reported at its last character, as the 5 in {"text":5} at column 9, but a list or an object in
// that place at the column before its bracket, 8. A missing field shows only at the closing brace,
// column 12 of {"text":"a"}.
const ErrorCase kErrorCases[] = {
    {"number for a record", "5",
     "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
    {"string for a record", R"("s")",
     R"(invalid type: string "s", expected struct Sample at line 1 column 3)"},
    {"null for a record", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
    {"missing field", R"({"text":"a"})", "missing field `count` at line 1 column 12"},
    {"first missing field in order", "{}", "missing field `text` at line 1 column 2"},
    {"duplicate field", R"({"text":"a","text":"b","count":1})",
     "duplicate field `text` at line 1 column 18"},
    {"duplicate field first given as null", R"({"flag":null,"flag":true})",
     "duplicate field `flag` at line 1 column 19"},
    {"number for text", R"({"text":5})",
     "invalid type: integer `5`, expected a string at line 1 column 9"},
    {"list for text", R"({"text":["a"]})",
     "invalid type: sequence, expected a string at line 1 column 8"},
    {"object for text", R"({"text":{}})",
     "invalid type: map, expected a string at line 1 column 8"},
    {"negative u64", R"({"count":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 11"},
    {"fraction for u64", R"({"count":1.0})",
     "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
    {"exponent for u64", R"({"count":1e3})",
     "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
    {"beyond u64", R"({"count":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
    {"negative zero for u64", R"({"count":-0})",
     "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
    {"string for u64", R"({"count":"7"})",
     R"(invalid type: string "7", expected u64 at line 1 column 12)"},
    {"quotes and controls in a found string", R"({"count":"a\"b\n\u001b"})",
     R"(invalid type: string "a\"b\n\u{1b}", expected u64 at line 1 column 23)"},
    {"string for f64", R"({"ratio":"x"})",
     R"(invalid type: string "x", expected f64 at line 1 column 12)"},
    {"number for bool", R"({"flag":1})",
     "invalid type: integer `1`, expected a boolean at line 1 column 9"},
    {"unknown variant", R"({"colour":"pink"})",
     "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 16"},
    {"unknown variant as an object", R"({"colour":{"pink":null}})",
     "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 17"},
    {"number for a variant", R"({"colour":5})", "expected value at line 1 column 11"},
    {"variant object with a value", R"({"colour":{"red":1}})",
     "invalid type: integer `1`, expected unit at line 1 column 18"},
    {"variant object with two members", R"({"colour":{"red":null,"x":1}})",
     "expected value at line 1 column 21"},
    {"empty variant object", R"({"colour":{}})", "expected value at line 1 column 12"},
    {"string for a nested record", R"({"inner":"x"})",
     R"(invalid type: string "x", expected struct Inner at line 1 column 12)"},
    {"missing field of a nested record", R"({"inner":{"port":1}})",
     "missing field `name` at line 1 column 19"},
    {"u16 out of range", R"({"inner":{"name":"x","port":70000}})",
     "invalid value: integer `70000`, expected u16 at line 1 column 33"},
    {"short array without a required field", R"({"inner":[]})",
     "invalid length 0, expected struct Inner with 2 elements at line 1 column 11"},
    {"null for a defaulted list", R"({"list":null})",
     "invalid type: null, expected a sequence at line 1 column 12"},
    {"wrong element", R"({"list":[{"name":"a"},"b"]})",
     R"(invalid type: string "b", expected struct Inner at line 1 column 25)"},
    {"number in a string map", R"({"names":{"a":1}})",
     "invalid type: integer `1`, expected a string at line 1 column 15"},
    {"list for a string map", R"({"names":[]})",
     "invalid type: sequence, expected a map at line 1 column 9"},
    {"short array", R"(["a"])",
     "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
    {"long array", R"(["a",1,null,null,null,null,[],{},5])",
     "trailing characters at line 1 column 34"},
    {"array with a trailing comma", R"(["a",1,null,null,null,null,[],{},])",
     "trailing comma at line 1 column 34"},
};

// The integer cases turn on how the number is classed. For a u64, -1 is an integer with a wrong
// value, while 1.0, 1e3, -0 and 2^64 count as floating point and have the wrong type.
TEST(JsonRecord, RefusesWrongShapes) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    const auto result = read_record<Sample>(c.input);
    // error() is read next, so an input that was accepted has to end the test here.
    ASSERT_FALSE(result.has_value());
    // Wording and position are compared as one text, so stopping a single character earlier or
    // later fails the case.
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(JsonRecord, ShapeErrorsAreDataAndVariantTypeErrorsAreSyntax) {
  EXPECT_EQ(read_record<Sample>(R"({"text":"a"})").error().category, Category::Data);
  EXPECT_EQ(read_record<Sample>(R"({"count":-1})").error().category, Category::Data);
  // A variant given as neither a string nor an object is refused like malformed JSON.
  EXPECT_EQ(read_record<Sample>(R"({"colour":5})").error().category, Category::Syntax);
}

}  // namespace
