// Replacing every occurrence of one piece of text by another.
#pragma once

#include <string>
#include <string_view>

namespace dira::platform::text {

// Each occurrence of `from`, found left to right without overlapping, becomes `to`; what `to`
// puts in is never searched again. An empty `from` leaves the text as it is.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const auto next = text.find(from, at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, next - at));
    out.append(to);
    at = next + from.size();
  }
}

}  // namespace dira::platform::text
