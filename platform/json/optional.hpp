// Optional values in the JSON the program writes: an absent value is written as null.
#pragma once

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace dira::platform::json {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

// JSON has no NaN or infinity, so a number that is not finite is written as not known.
inline nlohmann::ordered_json finite_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace dira::platform::json
