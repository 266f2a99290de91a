// A record with one field of every kind the record reader takes, for the reader's tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"

namespace sample {

namespace json = dira::platform::json;

enum class Colour : std::uint8_t { Red, Green, Blue };

// The names are tied to the enumerators by position alone, so the two lists must change together:
// index 2 is both Blue and "blue".
inline std::span<const std::string_view> wire_names(json::Tag<Colour>) {
  // Static storage, because the returned span points into this array.
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
  return names;
}

// May be given as a short array.
struct Inner {
  std::string name{};
  std::optional<std::uint16_t> port{};

  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string text{};
  std::uint64_t count = 0;
  std::optional<double> ratio{};
  std::optional<bool> flag{};
  std::optional<Colour> colour{};
  std::optional<Inner> inner{};
  std::vector<Inner> list{};
  // Not empty, so that a default left in place can be told from a map read as empty.
  std::map<std::string, std::string> names = {{"default", "kept"}};

  bool operator==(const Sample&) const = default;
};

inline const json::Record<Inner>& json_record(json::Tag<Inner>) {
  // The order is also that of the array form: ["y",1] is name "y" and port 1.
  static constexpr json::Field<Inner> fields[] = {
      json::required<&Inner::name>("name"),
      json::optional<&Inner::port>("port"),
  };
  // With short_array the tail may be missing, so ["n"] leaves port empty, but [] is still refused
  // for want of name.
  static constexpr json::Record<Inner> record{
      .name = "Inner", .fields = fields, .short_array = true};
  return record;
}

inline const json::Record<Sample>& json_record(json::Tag<Sample>) {
  // On null, or_default differs from optional: "ratio":null is accepted and "list":null is
  // refused. The order also decides which missing field is reported, text before count for {}.
  static constexpr json::Field<Sample> fields[] = {
      json::required<&Sample::text>("text"),     json::required<&Sample::count>("count"),
      json::optional<&Sample::ratio>("ratio"),   json::optional<&Sample::flag>("flag"),
      json::optional<&Sample::colour>("colour"), json::optional<&Sample::inner>("inner"),
      json::or_default<&Sample::list>("list"),   json::or_default<&Sample::names>("names"),
  };
  static constexpr json::Record<Sample> record{"Sample", fields};
  return record;
}

}  // namespace sample
