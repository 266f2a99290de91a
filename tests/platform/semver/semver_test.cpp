/*
 * Pins how version text is read, refused, written back and ordered. Accepted texts go through
 * Version::parse and must come back from to_string unchanged, while refused ones must give an
 * exact error text. The ordering tests build their versions with v() and keep two questions apart:
 * <=> compares precedence and ignores build metadata, == compares the metadata as well.
 */
#include "platform/semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dira::platform::semver {
namespace {

TEST(SemverParse, ReadsEveryPart) {
  auto v = Version::parse("1.22.333-rc.1.x-y+build.007.a-b");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  // A numeric pre-release identifier is held as a number and the others as strings. Build
  // identifiers are all strings, which is how "007" keeps its zeros.
  EXPECT_EQ(v->pre,
            (std::vector<Identifier>{std::string("rc"), std::uint64_t{1}, std::string("x-y")}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007", "a-b"}));
  EXPECT_EQ(v->to_string(), "1.22.333-rc.1.x-y+build.007.a-b");
}

TEST(SemverParse, AcceptsTheGrammarsEdges) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value 64 bits hold; one more is refused in the
  // next test.
  const Case cases[] = {
      {"0.0.0", "0.0.0"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.0.0-0", "1.0.0-0"},
      {"1.0.0--", "1.0.0--"},              // a hyphen is an identifier character
      {"1.0.0-a-b+c-d", "1.0.0-a-b+c-d"},  // the first '-' alone starts the pre-release
      {"1.0.0+x-1", "1.0.0+x-1"},          // a '-' in the metadata is no pre-release
      {"1.0.0-0a", "1.0.0-0a"},            // alphanumeric, so the leading zero is fine
      {"1.0.0+0001", "1.0.0+0001"},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->to_string(), c.canonical);
  }
  auto plus_first = Version::parse("1.0.0+x-1");
  ASSERT_TRUE(plus_first.has_value());
  EXPECT_TRUE(plus_first->pre.empty());
}

TEST(SemverParse, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Nothing is trimmed: a space at either end counts as a character of the number beside it. A
  // leading "v" is refused here too, as parse_tag is the function that accepts it.
  const Case cases[] = {
      {"", "empty version"},
      {"1", "missing the minor version"},
      {"1.2", "missing the patch version"},
      {"1.2.3.4", "more than three version numbers"},
      {"01.2.3", "leading zero in the major version"},
      {"1.02.3", "leading zero in the minor version"},
      {"1.2.03", "leading zero in the patch version"},
      {"1..3", "empty minor version"},
      {"1.2.", "empty patch version"},
      {"1.2.3-", "empty pre-release identifier"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-01", "leading zero in the pre-release"},
      {"1.2.3-a_b", "invalid character in the pre-release"},
      {"1.2.3+", "empty build metadata identifier"},
      {"1.2.3+a+b", "invalid character in the build metadata"},
      {"1.2.3 ", "invalid character in the patch version"},
      {" 1.2.3", "invalid character in the major version"},
      {"v1.2.3", "invalid character in the major version"},
      {"-1.2.3", "empty major version"},
      {"1.2.x", "invalid character in the patch version"},
      {"18446744073709551616.0.0", "the major version is too large"},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    ASSERT_FALSE(v.has_value()) << "'" << c.text << "' parsed";
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(SemverParse, TagsMayCarryLeadingVs) {
  EXPECT_EQ(Version::parse_tag("v1.2.3"), Version::parse("1.2.3"));
  EXPECT_EQ(Version::parse_tag("vv0.1.2-rc.1"), Version::parse("0.1.2-rc.1"));
  EXPECT_EQ(Version::parse_tag("1.2.3"), Version::parse("1.2.3"));
  // Only the lower-case letter is dropped, and "v" alone leaves nothing that could be a version.
  EXPECT_FALSE(Version::parse_tag("V1.2.3").has_value());
  EXPECT_FALSE(Version::parse_tag("v").has_value());
}

// Parses a text for the ordering tests. It uses EXPECT because ASSERT cannot be used in a function
// that returns a value; after a failed parse the caller goes on with a default Version.
Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Version{});
}

TEST(SemverOrder, FollowsPrecedence) {
  // Each is lower than the next.
  const std::vector<std::string> chain = {
      "0.0.1",
      "0.1.0",
      "0.1.2",
      "0.1.10",
      "0.2.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1-rc.1",
      "1.0.1",
      "2.0.0",
      "2.1.0",
      "2.1.1",
      "10.0.0",
  };
  // Neighbours are compared in both directions. The chain covers these rules: numeric identifiers
  // compare as numbers (2 before 10) and come before alphanumeric ones (10 before alpha), a list
  // comes before a longer one with the same start (alpha before alpha.1), and a pre-release comes
  // before its release.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i])) << chain[i + 1] << " > " << chain[i];
  }
  // Identifiers compare in ASCII order, so upper case comes first.
  EXPECT_LT(v("1.0.0-Z"), v("1.0.0-a"));
}

TEST(SemverOrder, BuildMetadataIsNoPrecedenceButNoEquality) {
  // The ordering is weak: versions that differ only in build metadata are equivalent, so neither
  // is greater, yet they are not equal. Code that asks for the same precedence has to use <=> and
  // not ==.
  EXPECT_EQ(v("1.0.0+a") <=> v("1.0.0+b"), std::weak_ordering::equivalent);
  EXPECT_EQ(v("1.0.0+a") <=> v("1.0.0"), std::weak_ordering::equivalent);
  EXPECT_FALSE(v("1.0.0+a") > v("1.0.0"));
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+a"));
  EXPECT_NE(v("1.0.0-1"), v("1.0.0-01a"));
}

}  // namespace
}  // namespace dira::platform::semver
