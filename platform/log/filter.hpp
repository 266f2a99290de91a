// Which log events pass: directives over module-path targets, and the settings that start-up
// reads from the environment.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dira::log {

enum class Level { trace, debug, info, warn, error };

// The mDNS browser's own messages and those bridged from Avahi arrive under this target.
inline constexpr std::string_view kMdnsBrowserTarget = "dira_platform::mdns";

// The environment variable that holds the filter directives.
inline constexpr char kFilterVariable[] = "TILLERFORM_DIRA_LOG";

// A list of directives, each `level`, `target` or `target=level`, separated by ','. An event
// passes at the directive whose target is the longest module-path prefix of its own; a bare level
// is the fallback for every target. An event that no directive matches does not pass.
class Filter {
 public:
  // No directives at all: nothing passes.
  Filter() = default;

  // info everywhere, warn for the mDNS browser, which is chatty at info.
  [[nodiscard]] static Filter defaults();

  // All directives or none: one that does not parse rejects the whole text.
  [[nodiscard]] static std::expected<Filter, std::string> parse(std::string_view directives);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;

  // No event more verbose than this passes; none when nothing passes at all. Libraries that filter
  // before they call us are told this, so that they do not build messages in vain.
  [[nodiscard]] std::optional<Level> most_verbose() const noexcept;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

// The filter for the variable's value as getenv gives it. Unset, not UTF-8 or not parsing: the
// defaults, without a word, since there is no logger yet to say so. Set but empty: no directives.
[[nodiscard]] Filter filter_from_env(const char* value);

// Whether lines carry colour, given NO_COLOR as getenv gives it: on unless it holds non-empty text.
[[nodiscard]] bool colour_from_env(const char* no_color);

}  // namespace dira::log
