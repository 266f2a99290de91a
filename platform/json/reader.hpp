// A strict pull reader of JSON text. Unlike a DOM it sees repeated keys and knows the line and
// column where it stopped, which its error texts end with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace dira::platform::json {

// What kind of failure stopped the reader. `Eof` means the text ended too early, `Syntax` that it
// is not well-formed JSON, `Data` that it is well-formed but not of the shape asked for.
enum class Category : std::uint8_t { Syntax, Data, Eof, Io };

// "Syntax", "Data", "Eof" or "Io".
std::string_view category_name(Category category);

struct Error {
  Category category = Category::Syntax;
  std::string message;
  // Where reading stopped: the line counts from 1 and the column is the number of bytes read on
  // that line, so an error at the very start of the text is at column 0. Line 0 marks an error
  // that has not been placed yet (record readers place theirs once the record is closed).
  std::size_t line = 0;
  std::size_t column = 0;

  // The message followed by " at line {} column {}".
  [[nodiscard]] std::string text() const;
};

// A JSON number as the text spells it. Integers keep their exact value while they fit; an
// integer beyond that range, or any number with a fraction or an exponent, becomes a double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// How a wrong value is named in "invalid type" and "invalid value" messages: "integer `5`",
// "floating point `80.0`" (always with a decimal point).
std::string describe_number(const Number& number);

// The reader walks one in-memory text. Record readers (record.hpp) are written on top of it; the
// scalar `read` functions each read one whole value of their type or fail with the reader's text.
class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  // Skips white space and gives the next byte without consuming it, or nothing at the end.
  std::optional<char> peek();
  // Consumes the byte that `peek` gave.
  void eat() { ++pos_; }

  // An error placed where reading stopped, or on the byte that was just peeked.
  [[nodiscard]] Error error_here(Category category, std::string message) const;
  [[nodiscard]] Error error_at_peek(Category category, std::string message) const;
  // Places an error made without a position at the point where reading has stopped now.
  void place(Error& error) const;

  // Nesting: call `enter` before eating "[" or "{" and `leave` after the matching close.
  [[nodiscard]] std::expected<void, Error> enter();
  void leave() { ++remaining_depth_; }

  // Members of an object whose "{" was eaten: the next key, or nothing at "}" (left unread).
  // `first` is the caller's flag for the first member, true at the start.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key(bool& first);
  [[nodiscard]] std::expected<void, Error> colon();
  // Elements of an array whose "[" was eaten: whether another value follows (false at "]").
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
  // The close of an object or array whose members have all been read.
  [[nodiscard]] std::expected<void, Error> end_object();
  [[nodiscard]] std::expected<void, Error> end_array();
  // After the outermost value only white space may follow.
  [[nodiscard]] std::expected<void, Error> end();

  // Skips one value of any shape, still checking that it is well-formed.
  [[nodiscard]] std::expected<void, Error> skip_value();
  // Consumes a JSON null if one comes next and says whether it did.
  [[nodiscard]] std::expected<bool, Error> null();
  // The "invalid type: {found}, expected {expected}" error for the value that comes next; a value
  // that cannot be named because it is malformed gives that syntax error instead.
  [[nodiscard]] Error invalid_type(std::string_view expected);

  [[nodiscard]] std::expected<void, Error> read(std::string& out);
  [[nodiscard]] std::expected<void, Error> read(bool& out);
  [[nodiscard]] std::expected<void, Error> read(std::uint16_t& out);
  [[nodiscard]] std::expected<void, Error> read(std::uint64_t& out);
  [[nodiscard]] std::expected<void, Error> read(double& out);
  // An object of string members; when a name is repeated, the later member wins.
  [[nodiscard]] std::expected<void, Error> read(std::map<std::string, std::string>& out);
  // An enumeration given as a string holding one of `names`, or as {"name": null}; gives the
  // index of the name.
  [[nodiscard]] std::expected<std::size_t, Error> read_variant(
      std::span<const std::string_view> names);

 private:
  [[nodiscard]] Error error_at(std::size_t index, Category category, std::string message) const;
  [[nodiscard]] std::optional<char> peek_raw() const;
  // A string whose opening quote was eaten. With `out` absent the text is checked and dropped,
  // and escapes of lone surrogates are let through as a value being skipped may hold them.
  [[nodiscard]] std::expected<void, Error> string_body(std::string* out);
  [[nodiscard]] std::expected<void, Error> escape(std::string* out);
  [[nodiscard]] std::expected<std::uint16_t, Error> hex4();
  // Consumes the rest of a literal whose first letter was eaten.
  [[nodiscard]] std::expected<void, Error> literal(std::string_view rest);
  // A number at '-' or a digit: `lex_number` only checks its form, `number` also converts it.
  [[nodiscard]] std::expected<std::string_view, Error> lex_number();
  [[nodiscard]] std::expected<Number, Error> number();
  [[nodiscard]] std::expected<void, Error> read_unsigned(std::uint64_t max, std::string_view name,
                                                         std::uint64_t& out);

  std::string_view input_;
  std::size_t pos_ = 0;
  // Containers may nest 127 deep; the 128th level is refused.
  int remaining_depth_ = 128;
};

// Errors of record readers, made without a position (see `Reader::place`).
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
// "invalid length {count}, expected struct {record} with {fields} elements".
Error invalid_length(std::size_t count, std::string_view record, std::size_t fields);

}  // namespace dira::platform::json
