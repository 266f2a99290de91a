// The typed reads of the pull reader, and how its messages name the values it found.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/json/reader.hpp"
#include "platform/json/words.hpp"

namespace dira::platform::json {
namespace {

// Takes the optional that `peek` returns, so the end of the text counts as not a digit and callers
// need no separate test.
bool is_digit(std::optional<char> c) {
  return c && *c >= '0' && *c <= '9';
}

// A found string in messages is quoted with escapes for what cannot be shown as it is, so that
// a hostile answer cannot put line breaks or terminal controls into a log line.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned because plain char may be signed, and a lead byte such as 0xC3
  // would then be negative and miss the comparisons below.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = *p;
    int length = 1;
    // The lead byte gives the sequence length and the top bits of the code point; continuation
    // bytes add six bits each. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
    if (cp >= 0xF0) {
      cp &= 0x07;
      length = 4;
    } else if (cp >= 0xE0) {
      cp &= 0x0F;
      length = 3;
    } else if (cp >= 0xC0) {
      cp &= 0x1F;
      length = 2;
    }
    // A sequence cut short by the end of the text is clamped to the bytes left, so neither the
    // loop below nor the append reads past the end.
    length = static_cast<int>(std::min<std::ptrdiff_t>(length, end - p));
    for (int i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    switch (cp) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
        }
    }
    p += length;
  }
  out += '"';
  return out;
}

// Shortest digits that read back as the same double, laid out with a decimal point or, for very
// large and very small magnitudes, as "1.5e30".
std::string format_float(double value) {
  // Values that are not finite leave here, because the split below relies on to_chars having
  // written digits followed by an 'e'.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Negative zero compares equal to 0, so only the sign bit tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back exactly. The scientific
  // form gives digits and exponent separately, whatever the magnitude: 80.0 becomes "8e+01".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus must go first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // All digits lie before the point, so zeros fill the gap. For 80.0 the digits are "8" and point
  // is 2, giving "8", one "0" and ".0". The limit of 16 means 1e15 is still written out, while
  // 1e16 has point 17 and becomes "1e16".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small magnitudes get -point zeros after "0.": 0.00125 has digits "125" and point -2. The
    // smallest power of ten laid out this way is 0.00001 (point -4); 1e-6 takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is point - 1 again. A single digit gets no
    // point at all: "1e-6", but "1.5e30".
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

}  // namespace

std::string describe_number(const Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return fmt::format("integer `{}`", *u);
  if (const auto* i = std::get_if<std::int64_t>(&number)) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", format_float(std::get<double>(number)));
}

// This and the next two leave line and column at 0; `read_record_value` places them once it has
// tried to read the record's close.
Error duplicate_field(std::string_view key) {
  return Error{Category::Data, fmt::format("duplicate field `{}`", key)};
}

Error missing_field(std::string_view key) {
  return Error{Category::Data, fmt::format("missing field `{}`", key)};
}

Error invalid_length(std::size_t count, std::string_view record, std::size_t fields) {
  return Error{Category::Data,
               fmt::format("invalid length {}, expected struct {} with {} element{}", count, record,
                           fields, fields == 1 ? "" : "s")};
}

// A value that does not start with 'n' is left unread, so the caller can go on to read it, as
// `read_value` does for a std::optional. A misspelt null is an error, not false.
std::expected<bool, Error> Reader::null() {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c != 'n') return false;
  eat();
  if (auto word = literal("ull"); !word) return std::unexpected(word.error());
  return true;
}

// Must be called before any byte of the value is eaten. Scalars are consumed to name them, so the
// error is placed after them; arrays and objects are named by their opening byte alone and stay
// unread.
Error Reader::invalid_type(std::string_view expected) {
  const auto c = peek();
  if (!c) return error_at_peek(Category::Eof, std::string(kEofValue));
  std::string found;
  switch (*c) {
    case 'n':
      eat();
      if (auto word = literal("ull"); !word) return word.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto word = literal("rue"); !word) return word.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto word = literal("alse"); !word) return word.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (auto body = string_body(&text); !body) return body.error();
      found = "string " + quote_for_message(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (*c != '-' && !is_digit(c)) {
        return error_at_peek(Category::Syntax, std::string(kExpectedValue));
      }
      const auto n = number();
      if (!n) return n.error();
      found = describe_number(*n);
    }
  }
  return error_here(Category::Data, fmt::format("invalid type: {}, expected {}", found, expected));
}

std::expected<void, Error> Reader::read(std::string& out) {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c != '"') return std::unexpected(invalid_type("a string"));
  eat();
  // Cleared only after the type check, so a value of the wrong type leaves `out` as it was.
  out.clear();
  return string_body(&out);
}

std::expected<void, Error> Reader::read(bool& out) {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c != 't' && *c != 'f') return std::unexpected(invalid_type("a boolean"));
  eat();
  // `c` is a copy of the peeked byte and still holds after `eat`. `out` is set before the rest of
  // the word is checked, so it may have changed even when the read fails.
  out = *c == 't';
  return literal(out ? "rue" : "alse");
}

std::expected<void, Error> Reader::read_unsigned(std::uint64_t max, std::string_view name,
                                                 std::uint64_t& out) {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c != '-' && !is_digit(c)) return std::unexpected(invalid_type(name));
  const auto n = number();
  if (!n) return std::unexpected(n.error());
  // Fractions, exponents and integers too large for 64 bits all arrive as double and count as a
  // wrong type, so 5.0 is refused even though its value is whole.
  if (std::holds_alternative<double>(*n)) {
    return std::unexpected(error_here(
        Category::Data, fmt::format("invalid type: {}, expected {}", describe_number(*n), name)));
  }
  // A negative integer is held as std::int64_t, so the pointer is null for -5. That and a value
  // above `max`, such as 70000 for a u16, are the right type but an invalid value.
  const auto* value = std::get_if<std::uint64_t>(&*n);
  if (value == nullptr || *value > max) {
    return std::unexpected(error_here(
        Category::Data, fmt::format("invalid value: {}, expected {}", describe_number(*n), name)));
  }
  out = *value;
  return {};
}

std::expected<void, Error> Reader::read(std::uint16_t& out) {
  std::uint64_t value = 0;
  auto result = read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16", value);
  // The narrowing loses nothing because `max` was already enforced, and `out` is written only on
  // success.
  if (result) out = static_cast<std::uint16_t>(value);
  return result;
}

std::expected<void, Error> Reader::read(std::uint64_t& out) {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

std::expected<void, Error> Reader::read(double& out) {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c != '-' && !is_digit(c)) return std::unexpected(invalid_type("f64"));
  const auto n = number();
  if (!n) return std::unexpected(n.error());
  // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  out = std::visit([](auto v) { return static_cast<double>(v); }, *n);
  return {};
}

std::expected<void, Error> Reader::read(std::map<std::string, std::string>& out) {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c != '{') return std::unexpected(invalid_type("a map"));
  if (auto nested = enter(); !nested) return nested;
  eat();
  out.clear();
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    // `next_key` leaves the "}" unread; `end_object` below consumes it.
    if (!*key) break;
    if (auto sep = colon(); !sep) return sep;
    std::string value;
    if (auto text = read(value); !text) return text;
    // A plain insert or emplace would keep the earlier member of a repeated name.
    out.insert_or_assign(std::move(**key), std::move(value));
  }
  leave();
  return end_object();
}

// Both the string form and the object form go through `variant_name`. `read_value` casts the
// returned index to the enumeration, so the order of `names` decides which code results.
std::expected<std::size_t, Error> Reader::read_variant(std::span<const std::string_view> names) {
  // Reads the name itself: a string that must be one of `names`.
  auto variant_name = [&]() -> std::expected<std::size_t, Error> {
    const auto c = peek();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    // Reached only from the object form, as the string form has already seen its quote. `{5:
    // null}` fails here with "invalid type: integer `5`, expected variant identifier".
    if (*c != '"') return std::unexpected(invalid_type("variant identifier"));
    eat();
    std::string name;
    if (auto body = string_body(&name); !body) return std::unexpected(std::move(body.error()));
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
    std::string expected;
    if (names.size() == 1) {
      expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
      expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
      // The separator closes one backtick and opens the next, so three names read "one of `a`,
      // `b`, `c`".
      expected = fmt::format("one of `{}`", fmt::join(names, "`, `"));
    }
    return std::unexpected(error_here(
        Category::Data, fmt::format("unknown variant `{}`, expected {}", name, expected)));
  };

  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c == '"') return variant_name();
  if (*c != '{') {
    return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedValue)));
  }
  if (auto nested = enter(); !nested) return std::unexpected(nested.error());
  eat();
  const auto index = variant_name();
  if (!index) return index;
  if (auto sep = colon(); !sep) return std::unexpected(sep.error());
  const auto unit = null();
  if (!unit) return std::unexpected(unit.error());
  // Only null may stand as the member's value; `{"a": 1}` reports integer `1` where unit was
  // expected.
  if (!*unit) return std::unexpected(invalid_type("unit"));
  leave();
  const auto close = peek();
  if (!close) return std::unexpected(error_here(Category::Eof, std::string(kEofObject)));
  // Exactly one member is allowed, so a comma after the null is refused here like any other byte
  // that is not the close.
  if (*close != '}') {
    return std::unexpected(error_here(Category::Syntax, std::string(kExpectedValue)));
  }
  eat();
  return index;
}

}  // namespace dira::platform::json
