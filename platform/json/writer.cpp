#include "platform/json/writer.hpp"

#include <nlohmann/json.hpp>

namespace dira::platform::json {
namespace {

std::string dump(const nlohmann::ordered_json& value, int indent) {
  // Replacing bytes that are not UTF-8, rather than refusing them, is what keeps dump() from
  // throwing.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string write_compact(const nlohmann::ordered_json& value) {
  return dump(value, -1);
}

std::string write_pretty(const nlohmann::ordered_json& value) {
  return dump(value, 2);
}

}  // namespace dira::platform::json
