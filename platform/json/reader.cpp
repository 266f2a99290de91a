/*
 * Reads JSON text in one forward pass, without building a tree. The methods share one position in
 * the input: a caller peeks at the next character, then calls the method for that kind of value,
 * and each method leaves the position just after what it consumed. Objects and arrays are walked
 * by asking for the next key or element until there is none, then calling the matching end method,
 * which takes the closing bracket. Values nobody wants are checked and passed over without being
 * stored. Failures come back as errors with a category, line and column worked out from the
 * position at that moment.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/json/words.hpp"

namespace dira::platform::json {
namespace {

// Takes an optional so that a peek past the end of the input simply counts as no digit.
bool is_digit(std::optional<char> c) {
  return c && *c >= '0' && *c <= '9';
}

// The rules of UTF-8 proper: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // The bound check comes first, so a sequence cut off by the end of the text fails instead of
  // being read past it.
  auto cont = [&](const unsigned char* q, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return q < end && *q >= lo && *q <= hi;
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(p + 1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // Only the second byte needs narrower limits: after 0xE0 a value below 0xA0 would be
      // overlong, and after 0xED one above 0x9F would be a surrogate.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(p + 1, lo, hi) || !cont(p + 2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // Likewise, a second byte below 0x90 after 0xF0 would be overlong, and one above 0x8F after
      // 0xF4 would pass U+10FFFF.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(p + 1, lo, hi) || !cont(p + 2) || !cont(p + 3)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Does not check the code point; escape() sorts out surrogates before calling. U+20AC, for
// example, takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a number that does not fit a double is too large (rather than too small): the decimal
// exponent of its first significant digit decides.
bool too_large(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const auto e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    const bool negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    for (char c : exp) {
      // The cap keeps an absurdly long exponent from overflowing, while its sign still decides the
      // result.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  const auto dot = mantissa.find('.');
  const long long int_digits =
      static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
  long long lead = 0;  // position of the first significant digit, not counting the point
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++lead;
  }
  return int_digits - lead + exponent > 0;
}

}  // namespace

std::string_view category_name(Category category) {
  switch (category) {
    case Category::Syntax:
      return "Syntax";
    case Category::Data:
      return "Data";
    case Category::Eof:
      return "Eof";
    case Category::Io:
      return "Io";
  }
  // Reached only by a value outside the enumeration.
  return "Syntax";
}

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Moves past whitespace for good but does not consume the character it returns. Just the four
// whitespace characters of JSON are skipped.
std::optional<char> Reader::peek() {
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// Skips nothing, which lets lex_number() see that a space ends the number.
std::optional<char> Reader::peek_raw() const {
  if (pos_ < input_.size()) return input_[pos_];
  return std::nullopt;
}

Error Reader::error_at(std::size_t index, Category category, std::string message) const {
  const std::string_view before = input_.substr(0, index);
  const auto newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = std::count(before.begin(), before.begin() + line_start, '\n');
  return Error{category, std::move(message), static_cast<std::size_t>(lines) + 1,
               index - line_start};
}

// Blames the byte consumed last, whereas error_at_peek() blames the one still unread.
Error Reader::error_here(Category category, std::string message) const {
  return error_at(pos_, category, std::move(message));
}

Error Reader::error_at_peek(Category category, std::string message) const {
  // At the end of the input there is no unread byte to count, so the index stays at the size.
  return error_at(std::min(input_.size(), pos_ + 1), category, std::move(message));
}

void Reader::place(Error& error) const {
  // An error that already has a position keeps it, since that one is closer to the cause.
  if (error.line != 0) return;
  const Error placed = error_here(error.category, {});
  error.line = placed.line;
  error.column = placed.column;
}

std::expected<void, Error> Reader::enter() {
  // The count is lowered before the test, so a starting value of N allows N - 1 open levels. A
  // successful call is paired with leave() when the container closes.
  if (--remaining_depth_ == 0) {
    return std::unexpected(error_at_peek(Category::Syntax, "recursion limit exceeded"));
  }
  return {};
}

// The caller sets `first` to true before the first call and passes the same flag each time. An
// empty optional means the object is over, with the '}' left for end_object(); an empty key "" is
// a present value. After a key the caller must read colon() and the value before asking again.
std::expected<std::optional<std::string>, Error> Reader::next_key(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
  if (*c == '}') return std::optional<std::string>{};
  if (*c == ',' && !first) {
    eat();
    // The comma has been taken, so a '}' found from here on is a trailing comma and not the end.
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_peek(Category::Syntax, "expected `,` or `}`"));
  }
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c == '"') {
    eat();
    std::string key;
    if (auto body = string_body(&key); !body) return std::unexpected(std::move(body.error()));
    return std::optional<std::string>{std::move(key)};
  }
  if (*c == '}') return std::unexpected(error_at_peek(Category::Syntax, "trailing comma"));
  return std::unexpected(error_at_peek(Category::Syntax, "key must be a string"));
}

std::expected<void, Error> Reader::colon() {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
  if (*c != ':') return std::unexpected(error_at_peek(Category::Syntax, "expected `:`"));
  eat();
  return {};
}

// The array counterpart of next_key(): true means a value must be read next, false leaves the ']'
// for end_array(). A comma before the first element is not caught here; it fails when the caller
// tries to read it as a value.
std::expected<bool, Error> Reader::next_element(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofList)));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_peek(Category::Syntax, "expected `,` or `]`"));
  }
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
  if (*c == ']') return std::unexpected(error_at_peek(Category::Syntax, "trailing comma"));
  return true;
}

std::expected<void, Error> Reader::end_object() {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return std::unexpected(error_at_peek(Category::Syntax, "trailing comma"));
  return std::unexpected(error_at_peek(Category::Syntax, "trailing characters"));
}

std::expected<void, Error> Reader::end_array() {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofList)));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    // Looks beyond the comma just to tell "[1,]" from an array with more elements than the caller
    // wanted; both are errors.
    eat();
    if (peek() == ']') return std::unexpected(error_at_peek(Category::Syntax, "trailing comma"));
  }
  return std::unexpected(error_at_peek(Category::Syntax, "trailing characters"));
}

// Called after the outermost value, since only whitespace may follow it.
std::expected<void, Error> Reader::end() {
  if (peek()) return std::unexpected(error_at_peek(Category::Syntax, "trailing characters"));
  return {};
}

// The first letter has already been eaten, so `rest` is "ull" for null. What follows the word is
// left to the next call: in "nullx" the x remains unread.
std::expected<void, Error> Reader::literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == input_.size()) {
      return std::unexpected(error_here(Category::Eof, std::string(kEofValue)));
    }
    if (input_[pos_++] != expected) {
      return std::unexpected(error_here(Category::Syntax, "expected ident"));
    }
  }
  return {};
}

std::expected<std::uint16_t, Error> Reader::hex4() {
  if (input_.size() - pos_ < 4) {
    // Moving to the end makes the error point at the end of the input.
    pos_ = input_.size();
    return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (const char c : input_.substr(pos_, 4)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    valid = valid && digit >= 0;
    // A bad digit is masked to keep the shift harmless; the value is thrown away below. All four
    // characters are consumed first, so the error is placed after the whole group.
    value = static_cast<std::uint16_t>((value << 4) | (digit & 0xF));
  }
  pos_ += 4;
  if (!valid) return std::unexpected(error_here(Category::Syntax, "invalid escape"));
  return value;
}

// Starts just after the backslash. A null `out` checks the escape without storing it.
std::expected<void, Error> Reader::escape(std::string* out) {
  if (pos_ == input_.size()) {
    return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
  }
  const char c = input_[pos_++];
  // The two strings run in parallel: the letter found at an index in the first stands for the
  // character at that index in the second.
  constexpr std::string_view kEscaped = "\"\\/bfnrt";
  constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const auto i = kEscaped.find(c); i != std::string_view::npos) {
    if (out) *out += kMeant[i];
    return {};
  }
  if (c != 'u') return std::unexpected(error_here(Category::Syntax, "invalid escape"));
  const auto high = hex4();
  if (!high) return std::unexpected(high.error());
  if (!out) return {};  // a skipped string may hold any escape, even a lone surrogate
  // A low surrogate cannot come first; a high one, handled further down, must be followed at once
  // by an escaped low one.
  if (*high >= 0xDC00 && *high <= 0xDFFF) {
    return std::unexpected(error_here(Category::Syntax, "lone leading surrogate in hex escape"));
  }
  if (*high < 0xD800 || *high > 0xDBFF) {
    append_utf8(*out, *high);
    return {};
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == input_.size()) {
      return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
    }
    if (input_[pos_++] != expected) {
      return std::unexpected(error_here(Category::Syntax, "unexpected end of hex escape"));
    }
  }
  const auto low = hex4();
  if (!low) return std::unexpected(low.error());
  if (*low < 0xDC00 || *low > 0xDFFF) {
    return std::unexpected(error_here(Category::Syntax, "lone leading surrogate in hex escape"));
  }
  append_utf8(*out, 0x10000 + ((static_cast<std::uint32_t>(*high - 0xD800) << 10) |
                               static_cast<std::uint32_t>(*low - 0xDC00)));
  return {};
}

// Starts after the opening quote and consumes the closing one. Plain stretches are appended in one
// piece, with `copied` marking where the current stretch began. On an error `out` may already hold
// part of the text.
std::expected<void, Error> Reader::string_body(std::string* out) {
  const std::size_t raw_start = pos_;
  std::size_t copied = pos_;
  for (;;) {
    while (pos_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == input_.size()) {
      return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
    }
    const char c = input_[pos_];
    if (c == '"') {
      if (out) out->append(input_.substr(copied, pos_ - copied));
      ++pos_;
      // Escapes are plain ASCII, so checking the raw text checks everything that was not escaped.
      if (!valid_utf8(input_.substr(raw_start, pos_ - 1 - raw_start))) {
        return std::unexpected(error_here(Category::Syntax, "invalid unicode code point"));
      }
      return {};
    }
    if (c == '\\') {
      if (out) out->append(input_.substr(copied, pos_ - copied));
      ++pos_;
      if (auto escaped = escape(out); !escaped) return escaped;
      // The escape has added its own character, so the next stretch begins after it.
      copied = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(error_here(
        Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Checks the JSON grammar and returns the matched text without converting it. There must be at
// least one unread character, as the first is read without a bounds check; a peek() that found one
// ensures this.
std::expected<std::string_view, Error> Reader::lex_number() {
  const std::size_t start = pos_;
  if (input_[pos_] == '-') ++pos_;
  if (pos_ == input_.size()) {
    return std::unexpected(error_here(Category::Eof, std::string(kEofValue)));
  }
  const char lead = input_[pos_++];
  if (lead == '0') {
    // JSON allows no leading zeros, so "01" fails here while "0" and "0.5" go on.
    if (is_digit(peek_raw())) {
      return std::unexpected(error_at_peek(Category::Syntax, std::string(kInvalidNumber)));
    }
  } else if (lead >= '1' && lead <= '9') {
    while (is_digit(peek_raw())) ++pos_;
  } else {
    return std::unexpected(error_here(Category::Syntax, std::string(kInvalidNumber)));
  }
  if (peek_raw() == '.') {
    ++pos_;
    if (!is_digit(peek_raw())) {
      if (pos_ == input_.size()) {
        return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
      }
      return std::unexpected(error_at_peek(Category::Syntax, std::string(kInvalidNumber)));
    }
    while (is_digit(peek_raw())) ++pos_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    ++pos_;
    if (peek_raw() == '+' || peek_raw() == '-') ++pos_;
    if (pos_ == input_.size()) {
      return std::unexpected(error_here(Category::Eof, std::string(kEofValue)));
    }
    if (!is_digit(input_[pos_++])) {
      return std::unexpected(error_here(Category::Syntax, std::string(kInvalidNumber)));
    }
    while (is_digit(peek_raw())) ++pos_;
  }
  return input_.substr(start, pos_ - start);
}

// Whole numbers stay exact where 64 bits can hold them: unsigned if not negative, signed if
// negative. Fractions, exponents and larger whole numbers become doubles, so 18446744073709551616,
// one above the unsigned maximum, loses its integer form.
std::expected<Number, Error> Reader::number() {
  const auto text = lex_number();
  if (!text) return std::unexpected(text.error());
  const bool negative = text->front() == '-';
  const std::string_view digits = negative ? text->substr(1) : *text;
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (result.ec == std::errc{}) {
      if (!negative) return Number{magnitude};
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      // "-0" has no integer form of its own; like any negative beyond the 64-bit range it is
      // carried as a double.
      if (magnitude != 0 && magnitude < kMinMagnitude) {
        return Number{-static_cast<std::int64_t>(magnitude)};
      }
      // 2^63 itself is handled apart because its positive value does not fit a signed 64-bit
      // integer and so could not be negated.
      if (magnitude == kMinMagnitude) return Number{std::numeric_limits<std::int64_t>::min()};
    }
  }
  double value = 0;
  const auto result = std::from_chars(text->data(), text->data() + text->size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (too_large(*text)) {
      return std::unexpected(error_here(Category::Syntax, "number out of range"));
    }
    // Too small for a double, so it becomes zero with its sign kept.
    value = negative ? -0.0 : 0.0;
  }
  return Number{value};
}

// Keeps the open brackets in a string instead of calling itself, so deep nesting does not use up
// the call stack; enter() still limits the depth. Strings and numbers get the same checks as when
// they are read, except that surrogate escapes need not pair up. In [1,{"a":2}] the 1 and its
// comma lead back to the outer loop, "a" and its colon are read after the '{', and after the 2 the
// inner loop closes both brackets.
std::expected<void, Error> Reader::skip_value() {
  std::string open;  // the brackets still open, innermost last
  for (;;) {
    const auto c = peek();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    bool opened = false;
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        eat();
        const auto rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
        if (auto word = literal(rest); !word) return word;
        break;
      }
      case '"':
        eat();
        if (auto text = string_body(nullptr); !text) return text;
        break;
      case '[':
      case '{':
        if (auto nested = enter(); !nested) return nested;
        open += *c;
        eat();
        opened = true;
        break;
      default:
        if (*c != '-' && !is_digit(c)) {
          return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedValue)));
        }
        if (auto n = lex_number(); !n) return std::unexpected(n.error());
    }
    // Close every container that ends here; stop at the next value or member.
    bool after_value = !opened;
    for (;;) {
      // Nothing is open any more, so the value that was asked for is complete.
      if (open.empty()) return {};
      const char frame = open.back();
      const auto next = peek();
      if (!next) {
        return std::unexpected(
            error_at_peek(Category::Eof, std::string(frame == '[' ? kEofList : kEofObject)));
      }
      if (*next == ',' && after_value) {
        eat();
        break;
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        eat();
        leave();
        open.pop_back();
        // A closed container is itself a finished value of the one around it, so a comma or
        // another closing bracket may follow.
        after_value = true;
        continue;
      }
      if (after_value) {
        return std::unexpected(error_at_peek(
            Category::Syntax, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // The container was just opened and is not empty, so its first element or member comes next.
      break;
    }
    // Inside an object the key and colon are taken here, so that the outer loop always starts at a
    // value.
    if (open.back() == '{') {
      const auto quote = peek();
      if (!quote) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
      if (*quote != '"') {
        return std::unexpected(error_at_peek(Category::Syntax, "key must be a string"));
      }
      eat();
      if (auto key = string_body(nullptr); !key) return key;
      if (auto sep = colon(); !sep) return sep;
    }
  }
}

}  // namespace dira::platform::json
