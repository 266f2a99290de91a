// Semantic versions as semver.org defines them: parsing "1.2.3-rc.1+build.5" and ordering by
// precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dira::platform::semver {

// One dot-separated part of a pre-release: a number, or any other identifier as written.
using Identifier = std::variant<std::uint64_t, std::string>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre{};
  std::vector<std::string> build{};

  // Exactly the semver.org grammar; the error says what is wrong, for example "leading zero in
  // the minor version" or "empty pre-release identifier".
  static std::expected<Version, std::string> parse(std::string_view text);
  // The same after dropping every leading 'v', as release tags are often written ("v1.2.3").
  static std::expected<Version, std::string> parse_tag(std::string_view text);

  [[nodiscard]] std::string to_string() const;

  // The same version, build metadata included.
  friend bool operator==(const Version& a, const Version& b) = default;
  // Precedence: build metadata is left out, so two builds of one version are equivalent without
  // being equal.
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
};

}  // namespace dira::platform::semver
