// Records with fixed keys, described once and read strictly from their object or array form: a
// repeated key, a missing required key or a value of the wrong type fails the whole text.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/reader.hpp"

namespace dira::platform::json {

// Finds the description of a type by argument-dependent lookup: a record type `T` is described by
// `const Record<T>& json_record(Tag<T>)` and an enumeration `E` by
// `std::span<const std::string_view> wire_names(Tag<E>)` (its names in the order of its codes),
// both declared in the type's own namespace.
template <class T>
struct Tag {};

enum class Presence : std::uint8_t {
  Required,   // missing: "missing field"
  Optional,   // missing or null: the member stays empty (a std::optional)
  Defaulted,  // missing: the member keeps its default value; null is a wrong type like any other
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  std::expected<void, Error> (*read)(Reader&, T&) = nullptr;
};

template <class T>
struct Record {
  // The name in messages, without "struct ".
  std::string_view name;
  // In the order of the array form.
  std::span<const Field<T>> fields;
  // Whether the array form may end early; the fields it leaves out are then treated as missing
  // from the object form (a required one still fails).
  bool short_array = false;
};

template <class T>
concept DescribedRecord = requires {
  { json_record(Tag<T>{}) } -> std::same_as<const Record<T>&>;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  { wire_names(Tag<E>{}) } -> std::convertible_to<std::span<const std::string_view>>;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class C, class M>
C class_of(M C::*);
template <class C, class M>
M member_of(M C::*);

template <auto Member>
using ClassOf = decltype(class_of(Member));
template <auto Member>
using MemberOf = decltype(member_of(Member));

}  // namespace detail

template <class T>
std::expected<void, Error> read_value(Reader& reader, T& out);

namespace detail {

template <class T>
std::expected<void, Error> fields_from_object(Reader& reader, T& out, const Record<T>& record) {
  std::vector<bool> seen(record.fields.size());
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t i = 0;
    while (i < record.fields.size() && record.fields[i].key != **key) ++i;
    if (i == record.fields.size()) {
      if (auto sep = reader.colon(); !sep) return sep;
      if (auto skipped = reader.skip_value(); !skipped) return skipped;
      continue;
    }
    // Checked before the value is read, so the error points at the repeated key.
    if (seen[i]) return std::unexpected(duplicate_field(record.fields[i].key));
    seen[i] = true;
    if (auto sep = reader.colon(); !sep) return sep;
    if (auto value = record.fields[i].read(reader, out); !value) return value;
  }
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!seen[i] && record.fields[i].presence == Presence::Required) {
      return std::unexpected(missing_field(record.fields[i].key));
    }
  }
  return {};
}

template <class T>
std::expected<void, Error> fields_from_array(Reader& reader, T& out, const Record<T>& record) {
  bool first = true;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      const auto rest = record.fields.subspan(i);
      const bool required_left = std::any_of(rest.begin(), rest.end(), [](const Field<T>& f) {
        return f.presence == Presence::Required;
      });
      if (record.short_array && !required_left) return {};
      return std::unexpected(invalid_length(i, record.name, record.fields.size()));
    }
    if (auto value = record.fields[i].read(reader, out); !value) return value;
  }
  return {};
}

template <class T>
std::expected<void, Error> read_record_value(Reader& reader, T& out, const Record<T>& record) {
  const auto c = reader.peek();
  if (!c) return std::unexpected(reader.error_at_peek(Category::Eof, "EOF while parsing a value"));
  if (*c != '{' && *c != '[') {
    return std::unexpected(reader.invalid_type(std::string("struct ").append(record.name)));
  }
  const bool object = *c == '{';
  if (auto nested = reader.enter(); !nested) return nested;
  reader.eat();
  auto result =
      object ? fields_from_object(reader, out, record) : fields_from_array(reader, out, record);
  reader.leave();
  // The close is read even after a failure: the record's own errors (missing, repeated, too few)
  // are placed after it, where a reader of the text would notice them.
  auto close = object ? reader.end_object() : reader.end_array();
  if (!result) {
    reader.place(result.error());
    return result;
  }
  return close;
}

template <auto Member>
std::expected<void, Error> read_member(Reader& reader, ClassOf<Member>& record) {
  return read_value(reader, record.*Member);
}

}  // namespace detail

// Reads one value into `out`: a string, bool, std::uint16_t, std::uint64_t, double, a string map,
// a described enumeration or record, or a std::optional or std::vector of any of these.
template <class T>
std::expected<void, Error> read_value(Reader& reader, T& out) {
  if constexpr (detail::IsOptional<T>::value) {
    const auto null = reader.null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    return read_value(reader, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    const auto c = reader.peek();
    if (!c)
      return std::unexpected(reader.error_at_peek(Category::Eof, "EOF while parsing a value"));
    if (*c != '[') return std::unexpected(reader.invalid_type("a sequence"));
    if (auto nested = reader.enter(); !nested) return nested;
    reader.eat();
    out.clear();
    bool first = true;
    for (;;) {
      const auto more = reader.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto element = read_value(reader, out.emplace_back()); !element) return element;
    }
    reader.leave();
    return reader.end_array();
  } else if constexpr (DescribedEnum<T>) {
    const auto index = reader.read_variant(wire_names(Tag<T>{}));
    if (!index) return std::unexpected(index.error());
    out = static_cast<T>(*index);
    return {};
  } else if constexpr (DescribedRecord<T>) {
    return detail::read_record_value(reader, out, json_record(Tag<T>{}));
  } else {
    return reader.read(out);
  }
}

// Field descriptions: `required<&Job::id>("id")` and so on.
template <auto Member>
constexpr Field<detail::ClassOf<Member>> required(std::string_view key) {
  static_assert(!detail::IsOptional<detail::MemberOf<Member>>::value,
                "a required field is not a std::optional");
  return {key, Presence::Required, &detail::read_member<Member>};
}

template <auto Member>
constexpr Field<detail::ClassOf<Member>> optional(std::string_view key) {
  static_assert(detail::IsOptional<detail::MemberOf<Member>>::value,
                "an optional field is a std::optional");
  return {key, Presence::Optional, &detail::read_member<Member>};
}

template <auto Member>
constexpr Field<detail::ClassOf<Member>> or_default(std::string_view key) {
  static_assert(!detail::IsOptional<detail::MemberOf<Member>>::value,
                "a defaulted field keeps a plain value");
  return {key, Presence::Defaulted, &detail::read_member<Member>};
}

// Reads one whole JSON text as a T (usually a described record; any type `read_value` takes).
// Only white space may follow the value; on any failure no part of the value is returned.
template <class T>
std::expected<T, Error> read_record(std::string_view text) {
  Reader reader(text);
  T out{};
  if (auto value = read_value(reader, out); !value)
    return std::unexpected(std::move(value.error()));
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

}  // namespace dira::platform::json
