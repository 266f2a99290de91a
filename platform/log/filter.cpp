/*
 * Turns directive text into a list of target and level pairs and decides from that list whether an
 * event passes. Parsing splits at commas and checks each piece as a level, a module path or a pair
 * of both; the order of the pieces is kept because it settles ties later. The environment helpers
 * check for null and for valid UTF-8 first, and fall back to the default filter when the text
 * cannot be used.
 */
#include "platform/log/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace dira::log {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lowers the first argument only, so the second must be in lower case already, as the names in
// parse_level are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// The outer optional says whether the word is a level at all; the inner one is empty for "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  struct Name {
    std::string_view text;
    std::optional<Level> level;
  };
  static constexpr Name kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug},  {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
      {"off", std::nullopt},
  };
  for (const auto& name : kNames) {
    // For "off" this returns a filled outer optional around an empty level, which callers must
    // keep apart from the nullopt below for an unknown word.
    if (equals_ignoring_case(word, name.text)) return name.level;
  }
  return std::nullopt;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A module path: words of letters, digits and '_' joined by "::".
bool is_target(std::string_view text) {
  while (true) {
    std::size_t word = 0;
    while (word < text.size() && is_word_char(text[word])) ++word;
    // An empty word means empty text, a leading "::" or a trailing one: "a::" fails here on its
    // second round.
    if (word == 0) return false;
    text.remove_prefix(word);
    if (text.empty()) return true;
    if (!text.starts_with("::")) return false;
    text.remove_prefix(2);
  }
}

// Matches on whole path segments, so "a::b" covers "a::b::c" but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Decodes each sequence to its code point, since the bit patterns alone would let through overlong
// forms, surrogates and values above 0x10FFFF. For example E2 82 AC gives 2, then 0x82, then
// 0x20AC, which is at least 0x800 and so passes, while C0 80 gives 0, below 0x80, and fails.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t code;
    char32_t smallest;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, smallest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, smallest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // Makes sure the whole sequence is there before the loop reads its continuation bytes.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

Filter Filter::defaults() {
  Filter filter;
  filter.directives_.push_back({"", Level::info});
  filter.directives_.push_back({std::string(kMdnsBrowserTarget), Level::warn});
  return filter;
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto piece = directives.substr(0, comma);
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (piece.empty()) continue;

    auto invalid = [&] {
      return std::unexpected(fmt::format("invalid log directive \"{}\"", piece));
    };
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // A bare word is tried as a level first, so "debug" is a level for all targets, while
      // "debug=info" names a target called debug. Spaces are not trimmed: "info, a=warn" is
      // rejected for the blank before the a.
      if (auto level = parse_level(piece)) {
        filter.directives_.push_back({"", *level});
      } else if (is_target(piece)) {
        filter.directives_.push_back({std::string(piece), Level::trace});
      } else {
        return invalid();
      }
      continue;
    }
    auto target = piece.substr(0, equals);
    auto level = parse_level(piece.substr(equals + 1));
    // An empty target is no module path, so "=info" is rejected; a second '=' ends up in the level
    // word and fails there.
    if (!is_target(target) || !level) return invalid();
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// Covering directives are all prefixes of the same target, so two of equal length are the same
// text and >= lets the later one win. With "info,a=off,a::b=debug", a::b::c passes from debug up,
// a::c not at all, and other targets from info up.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // A later directive for the same target overrides an earlier one.
    if (covers(directive.target, target) &&
        (!best || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best && best->level && level >= *best->level;
}

// Takes the lowest level of any directive, even one that a later directive overrides: "trace,info"
// gives trace. The result is thus a bound, and enabled() still has to decide.
std::optional<Level> Filter::most_verbose() const noexcept {
  std::optional<Level> most;
  for (const auto& directive : directives_) {
    if (directive.level && (!most || *directive.level < *most)) most = directive.level;
  }
  return most;
}

Filter filter_from_env(const char* value) {
  if (!value || !is_utf8(value)) return Filter::defaults();
  auto parsed = Filter::parse(value);
  return parsed ? std::move(*parsed) : Filter::defaults();
}

bool colour_from_env(const char* no_color) {
  return !no_color || *no_color == '\0' || !is_utf8(no_color);
}

}  // namespace dira::log
