/*
 * Parses version text into numbers and identifier lists, prints it back, and orders versions by
 * precedence. Parsing cuts the text into core, pre-release and build parts first, then checks them
 * in that order, so the first bad part decides the error. The pre-release and build parts share
 * one splitter, which hands each identifier to a callback that stores it. Comparison relies on the
 * parsed form, where a numeric pre-release identifier is a number and not text.
 */
#include "platform/semver/semver.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace dira::platform::semver {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Tests ASCII ranges directly, so the locale has no say and a byte of a multi-byte UTF-8 letter is
// refused.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so both callers rule out an empty part beforehand.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view what) {
  if (text.empty()) return std::unexpected(fmt::format("empty {}", what));
  if (!all_digits(text)) return std::unexpected(fmt::format("invalid character in the {}", what));
  // A lone "0" is valid, while "01" is refused.
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected(fmt::format("leading zero in the {}", what));
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits here, so a failure can only mean that the value exceeds 64
  // bits.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("the {} is too large", what));
  }
  return value;
}

// Splits at '.', checking every identifier's characters; numeric pre-release identifiers become
// numbers.
std::expected<void, std::string> split_identifiers(std::string_view text, std::string_view what,
                                                   auto&& take) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches "a..b" and a trailing dot, and also wholly empty text, which yields one empty part
    // on the first pass.
    if (part.empty()) return std::unexpected(fmt::format("empty {} identifier", what));
    for (char c : part) {
      if (!is_identifier_char(c)) {
        return std::unexpected(fmt::format("invalid character in the {}", what));
      }
    }
    // An error from the callback ends the split at once; parts taken earlier stay stored, but the
    // caller then returns the error and drops the version.
    if (auto taken = take(part); !taken) return taken;
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

std::weak_ordering compare_identifier(const Identifier& a, const Identifier& b) {
  // Numeric identifiers always have lower precedence than alphanumeric ones.
  if (a.index() != b.index()) return a.index() <=> b.index();
  if (const auto* number = std::get_if<std::uint64_t>(&a)) {
    // The indexes are equal here, so `b` holds a number too and std::get cannot throw.
    return *number <=> std::get<std::uint64_t>(b);
  }
  // ASCII order, byte by byte.
  return std::get<std::string>(a).compare(std::get<std::string>(b)) <=> 0;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty version"));
  Version version;

  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  // The flags tell "1.2.3-" from "1.2.3": the pre-release view is empty in both, but only the
  // first must fail for an empty identifier.
  bool has_pre = false;
  bool has_build = false;
  // The build metadata begins at the first '+'; a '-' before it begins the pre-release, while
  // a '-' after it is part of the metadata.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first dash splits, so "1.0.0-x-y" has the single pre-release identifier "x-y".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const std::string_view names[] = {"major version", "minor version", "patch version"};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto number = parse_number(part, names[i]);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    if (i < 2 && dot == std::string_view::npos) {
      return std::unexpected(fmt::format("missing the {}", names[i + 1]));
    }
    if (i == 2 && dot != std::string_view::npos) {
      return std::unexpected(std::string("more than three version numbers"));
    }
    // On the last pass `dot` is npos and this wraps to 0, which is harmless because the loop ends
    // before `start` is read again.
    start = dot + 1;
  }

  if (has_pre) {
    auto parsed = split_identifiers(pre, "pre-release",
                                    [&](std::string_view part) -> std::expected<void, std::string> {
                                      // "11" is stored as a number and "rc1" as text. Going
                                      // through parse_number makes "1.0.0-01" fail for its leading
                                      // zero.
                                      if (all_digits(part)) {
                                        auto number = parse_number(part, "pre-release");
                                        if (!number) return std::unexpected(number.error());
                                        version.pre.emplace_back(*number);
                                      } else {
                                        version.pre.emplace_back(std::string(part));
                                      }
                                      return {};
                                    });
    if (!parsed) return std::unexpected(parsed.error());
  }
  if (has_build) {
    // Build identifiers are never numbers: "001" is kept as written.
    auto parsed = split_identifiers(build, "build metadata",
                                    [&](std::string_view part) -> std::expected<void, std::string> {
                                      version.build.emplace_back(part);
                                      return {};
                                    });
    if (!parsed) return std::unexpected(parsed.error());
  }
  return version;
}

std::expected<Version, std::string> Version::parse_tag(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Every leading 'v' is gone by now, so "vv1.2.3" parses like "1.2.3", and text of nothing but
  // 'v's fails as an empty version.
  return parse(text);
}

// A parsed version prints as the exact text it came from, since leading zeros in numbers were
// refused and build identifiers are kept as written.
std::string Version::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    text += i == 0 ? '-' : '.';
    if (const auto* number = std::get_if<std::uint64_t>(&pre[i])) {
      text += fmt::to_string(*number);
    } else {
      text += std::get<std::string>(pre[i]);
    }
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    text += i == 0 ? '+' : '.';
    text += build[i];
  }
  return text;
}

// Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" come out equivalent.
std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal at this point, so the longer list ranks higher: "1.0.0-alpha"
  // comes before "1.0.0-alpha.1". Two releases both have empty lists and are equivalent.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace dira::platform::semver
