/*
 * Finds the first line whose name is PRETTY_HOSTNAME, strips a surrounding pair of double quotes
 * and undoes the backslash escapes. Nothing comes back when there is no such assignment, when an
 * escape is not one of those listed, or when the result is not valid UTF-8.
 */
#include "platform/text/machine_info.hpp"

#include "platform/text/utf8.hpp"

namespace dira::platform::text {

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string_view> line;
  for (std::size_t start = 0; start <= machine_info.size();) {
    auto end = machine_info.find('\n', start);
    if (end == std::string_view::npos) end = machine_info.size();
    auto candidate = machine_info.substr(start, end - start);
    // In a line without "=" the whole line is compared, so a bare name matches here too and is
    // turned away after the loop.
    if (candidate.substr(0, candidate.find('=')) == "PRETTY_HOSTNAME") {
      line = candidate;
      break;
    }
    if (end == machine_info.size()) break;
    start = end + 1;
  }
  if (!line) return std::nullopt;
  auto equals = line->find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  auto value = line->substr(equals + 1);
  value = value.substr(0, value.find('='));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  std::string name;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      name.push_back(value[i]);
      continue;
    }
    // Steps onto the escaped character. A backslash at the very end has none, as in `"a\"`, which
    // the quote stripping has cut to `a\`.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 'n':
        name.push_back('\n');
        break;
      case 'r':
        name.push_back('\r');
        break;
      case 't':
        name.push_back('\t');
        break;
      case '"':
      case '\'':
      case '\\':
        name.push_back(value[i]);
        break;
      default:
        return std::nullopt;
    }
  }
  if (!is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace dira::platform::text
