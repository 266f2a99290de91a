/*
 * Checks which log events a filter lets through, by asking it about chosen pairs of level and
 * target. Filters come from three places: the built-in defaults, the parser for directive texts,
 * and the environment value, which falls back to the defaults when it cannot be used. The parser
 * reports an error for the same malformed texts that the environment route quietly replaces. The
 * last test covers the separate choice of colour from an environment value.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dira::log {
namespace {

constexpr std::string_view kAgent = "dira_core::agent";
constexpr std::string_view kMdns = "dira_core::discovery::mdns";

// One question to a filter and the answer it should give.
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

void expect_probes(const Filter& filter, const std::vector<Probe>& probes,
                   const std::string& name) {
  // Uses EXPECT, so one wrong answer does not hide those after it.
  for (const auto& probe : probes) {
    EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes)
        << name << ": level " << static_cast<int>(probe.level) << " target " << probe.target;
  }
}

// The last two probes show that targets match by whole segments: dira_platform::mdns::avahi is
// held to warnings, while dira_platform::mdnsx merely shares its first letters and keeps the
// general info level.
TEST(Filter, DefaultsLogInfoEverywhereAndOnlyWarningsOfTheMdnsBrowser) {
  expect_probes(Filter::defaults(),
                {
                    {Level::info, kAgent, true},
                    {Level::debug, kAgent, false},
                    {Level::info, kMdns, true},
                    {Level::info, kMdnsBrowserTarget, false},
                    {Level::warn, kMdnsBrowserTarget, true},
                    {Level::info, "dira_platform::mdns::avahi", false},
                    {Level::info, "dira_platform::mdnsx", true},
                },
                "defaults");
  // The most permissive level of the whole filter counts, so the stricter rule for one target does
  // not lower it.
  EXPECT_EQ(Filter::defaults().most_verbose(), Level::info);
}

TEST(Filter, ParsesDirectivesIntoTheFilterAndNothingElse) {
  // most_verbose is empty when the filter lets nothing through at all.
  struct Case {
    std::string value;
    std::vector<Probe> probes;
    std::optional<Level> most_verbose;
  };
  // Worked through for the second case: dira_core::agent::xy is not below dira_core::agent::x, so
  // it takes trace from dira_core::agent. dira_core::agents is not below dira_core::agent either
  // and takes info from dira_core. dira_cor matches no target and is left with the bare warn,
  // which drops info. In "info,warn" the later bare level decides what passes, yet most_verbose
  // still answers info, so treat it as an upper bound and not as proof that such an event passes.
  const std::vector<Case> cases = {
      {"debug",
       {{Level::debug, kAgent, true},
        {Level::debug, kMdnsBrowserTarget, true},
        {Level::trace, kAgent, false}},
       Level::debug},
      // The most specific target wins, whatever the order; matching is by whole segments.
      {"dira_core::agent::x=off,warn,dira_core::agent=trace,dira_core=info",
       {{Level::trace, kAgent, true},
        {Level::error, "dira_core::agent::x", false},
        {Level::error, "dira_core::agent::x::y", false},
        {Level::trace, "dira_core::agent::xy", true},
        {Level::info, "dira_core::agents", true},
        {Level::debug, "dira_core::agents", false},
        {Level::info, "dira_platform::async", false},
        {Level::warn, "dira_platform::async", true},
        {Level::info, "dira_cor", false}},
       Level::trace},
      // A bare target means every level for it; with no bare level nothing else passes.
      {"dira_core::agent",
       {{Level::trace, kAgent, true}, {Level::error, "dira_core::store", false}},
       Level::trace},
      {"DEBUG,dira_core::agent=Warning,,dira_core::store=ERROR,",
       {{Level::debug, "x", true},
        {Level::info, kAgent, false},
        {Level::warn, kAgent, true},
        {Level::warn, "dira_core::store", false}},
       Level::debug},
      {"info,info=debug",  // a level's name is a target too after '='
       {{Level::debug, "info", true}, {Level::debug, "x", false}},
       Level::debug},
      {"info,warn", {{Level::info, "x", false}, {Level::warn, "x", true}}, Level::info},
      {"off", {{Level::error, "x", false}}, std::nullopt},
      {"", {{Level::error, "x", false}}, std::nullopt},
      {",,", {{Level::error, "x", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.value);
    // The filter is dereferenced below, so a value that does not parse must stop the test.
    ASSERT_TRUE(filter.has_value()) << c.value;
    expect_probes(*filter, c.probes, c.value);
    EXPECT_EQ(filter->most_verbose(), c.most_verbose) << c.value;
  }
}

TEST(Filter, OneMalformedDirectiveRejectsTheWholeValue) {
  // The first value begins with a valid directive and must still be refused as a whole. The others
  // cover an empty target or level, a second '=', a single colon, empty segments, and characters
  // that a target may not hold, blanks included.
  for (std::string_view value : {
           "info,dira_core::agent=loud",
           "dira_core::agent[pairing]=info",
           "=info",
           "dira_core::agent=",
           "dira_core::agent=info=debug",
           "dira_core:agent",
           "dira_core::",
           "::dira_core",
           "dira-core",
           "dira_core::agent,dira core",
           " info",
       }) {
    auto filter = Filter::parse(value);
    EXPECT_FALSE(filter.has_value()) << value;
    // From the environment the same value falls back to the defaults.
    auto from_env = filter_from_env(std::string(value).c_str());
    // Together these two answers mark the defaults: a plain info filter would also pass the
    // browser target, and an empty one would drop the agent.
    EXPECT_TRUE(from_env.enabled(Level::info, kAgent)) << value;
    EXPECT_FALSE(from_env.enabled(Level::info, kMdnsBrowserTarget)) << value;
  }
  // The message quotes the directive at fault and not the whole value.
  EXPECT_EQ(Filter::parse("info,bad=loud").error(), "invalid log directive \"bad=loud\"");
}

TEST(Filter, FromEnvironment) {
  // The three answers tell the outcomes apart: true, false, true is the defaults; three times
  // false is a filter that drops everything; three times true is debug for all targets.
  struct Case {
    const char* value;
    bool info_agent;
    bool debug_mdns_browser;
    bool error_anywhere;
  };
  const Case cases[] = {
      {nullptr, true, false, true},                       // unset: defaults
      {"", false, false, false},                          // present but empty: nothing at all
      {"debug", true, true, true},                        // replaces the defaults entirely
      {"info,dira_core::agent=loud", true, false, true},  // rejected: defaults
      {"debug\xff", true, false, true},                   // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    // A null pointer must not be appended to a string, so the unset case gets a name of its own.
    auto name = c.value ? std::string("\"") + c.value + "\"" : std::string("unset");
    auto filter = filter_from_env(c.value);
    EXPECT_EQ(filter.enabled(Level::info, kAgent), c.info_agent) << name;
    EXPECT_EQ(filter.enabled(Level::debug, kMdnsBrowserTarget), c.debug_mdns_browser) << name;
    EXPECT_EQ(filter.enabled(Level::error, "dira_core::store"), c.error_anywhere) << name;
  }
}

TEST(Filter, ColourUnlessNoColorHoldsText) {
  struct Case {
    const char* value;
    bool colour;
  };
  // Only the presence of text matters, not its meaning, so "0" and a single blank turn colour off
  // just as "1" does. Bytes that are not valid UTF-8 count as no text and leave colour on.
  const Case cases[] = {
      {nullptr, true},        {"", true},   {"1", false},
      {"0", false},           {" ", false}, {"\xc3\xa9", false},  // é: text
      {"\xff", true},                                             // not text
      {"\xc0\xaf", true},                                         // overlong '/'
      {"\xed\xa0\x80", true},                                     // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_from_env(c.value), c.colour) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace dira::log
