// The JSON answers of the fake servers, and the check that a request body is an object of
// string members, which the fake service and the development service both make.
#pragma once

#include <httplib.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dira::fakes {

// The body goes out in its own key order; a plain (sorted) json passed here keeps its order.
inline void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// {"error": error}, the failure body of the service and of OctoPrint.
inline void reply_error(httplib::Response& res, int status, const char* error) {
  reply(res, status, nlohmann::ordered_json{{"error", error}});
}

// The JSON object of a request body whose members `keys` are all strings, or nothing: a real
// service refuses anything else as a bad request.
inline std::optional<nlohmann::json> string_members(const std::string& body,
                                                    std::initializer_list<const char*> keys) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
  }
  return value;
}

}  // namespace dira::fakes
