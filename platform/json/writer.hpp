// JSON text from nlohmann values: compact for request bodies and stored secrets, pretty for the
// program's own files. Text goes out as UTF-8, escaping only the quote, the backslash and control
// characters; bytes that are not UTF-8 become U+FFFD, so neither writer throws on bad text.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dira::platform::json {

// No white space at all: {"a":1,"b":[]}.
std::string write_compact(const nlohmann::ordered_json& value);

// Two-space indent, "key": value, one member or element per line, empty arrays and objects as
// [] and {}, no line break at the end.
std::string write_pretty(const nlohmann::ordered_json& value);

}  // namespace dira::platform::json
