/*
 * Pins how a URL is read, normalised, split into parts, joined, compared by origin and
 * percent-encoded, mostly with tables of inputs and exact results. Url::parse is the way into the
 * Url tests: it gives a Url or an error text, and text(), the part accessors, join() and
 * same_origin() work on the parsed value. The percent-encoding tests call free functions on plain
 * bytes and need no Url.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dira::platform {
namespace {

// The expected text is the normal form, the error or the converted bytes, depending on the test
// that uses the table.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// A port is dropped only when it is the default of its own scheme, so https loses 443 but keeps
// 80. Tabs and line breaks inside the input vanish, while spaces are cut at the ends and encoded
// within. An escaped dot counts as a dot, so "%2E%2e" climbs one folder.
TEST(UrlParse, NormalisesToTheBrowsersText) {
  // A host that ends in a number is read as an IPv4 address. In "127.1" the last part fills the
  // remaining three bytes, 0x7f is 127 in hex, and 017700000001 is octal for 2130706433, which is
  // 127.0.0.1. In the mapped IPv6 address the same four bytes become the groups 7f00 and 1.
  const TextCase cases[] = {
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443", "https://example.com/"},
      {"ws://h:80/", "ws://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://h:/", "http://h/"},
      {"HTTP://Example.COM/Path", "http://example.com/Path"},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
      {"http://[0:0::1]/", "http://[::1]/"},
      // Only the first of two equally long zero runs is compressed; a lone zero never is.
      {"http://[1:0:0:2:0:0:3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://%6C%6Fcalhost/", "http://localhost/"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://h/a b/c", "http://h/a%20b/c"},
      {"http://h/{}|^`\"", "http://h/%7B%7D|%5E%60%22"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2E%2e/b", "http://h/b"},
      {"http://h/..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h?q=a b'#f g`", "http://h/?q=a%20b%27#f%20g%60"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {" \t http://h/a\tb\nc\r \x01", "http://h/abc"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      // Schemes without special treatment: host case kept, no "/" added, backslash and "'"
      // taken literally.
      {"tillerform-link://Dira", "tillerform-link://Dira"},
      {"foo://h/a b?'\\", "foo://h/a%20b?'\\"},
      {"tillerform-link:link", "tillerform-link:link"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"data:text/plain,hi there", "data:text/plain,hi there"},
      {"bambu-connect://import-file?path=%2Fx&name=a",
       "bambu-connect://import-file?path=%2Fx&name=a"},
      {"foo:/.//x", "foo:/.//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->text(), c.expected);
    // The text is the URL's one normal form: reading it again changes nothing.
    const auto again = Url::parse(url->text());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->text(), c.expected);
  }
}

TEST(UrlParse, RefusesWithTheParsersReason) {
  // 65536 is one more than the largest port. "09" counts as a number because of its digits, but
  // the leading zero makes it octal, where 9 is no digit, so it is a bad address and not a domain.
  // Hosts are percent-decoded before they are checked, which is why "%C3%BC" is refused like the
  // raw letter.
  const TextCase cases[] = {
      {"dira", "relative URL without a base"},
      {"/api/dira", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://", "empty host"},
      {"http:///", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://09/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"tillerform-link://[abc", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%20mple/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "invalid international domain name"},
      {"http://%C3%BC/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    // The message is built only if the assertion fails, which is when there is a value whose
    // text() can be read.
    ASSERT_FALSE(url.has_value()) << url->text();
    EXPECT_EQ(url.error(), c.expected);
  }
}

TEST(UrlParse, GivesEachPartSeparately) {
  // value() throws if the text was refused, and that fails the test, so the results below need no
  // check of their own.
  const auto full = Url::parse("HTTPS://u:p@Example.com:8443/a/b?x=1#frag").value();
  EXPECT_EQ(full.scheme(), "https");
  EXPECT_EQ(full.username(), "u");
  EXPECT_EQ(full.password(), "p");
  EXPECT_EQ(full.host(), "example.com");
  EXPECT_EQ(full.host_kind(), Url::HostKind::Domain);
  EXPECT_EQ(full.port(), 8443);
  EXPECT_EQ(full.path(), "/a/b");
  EXPECT_EQ(full.query(), "x=1");
  EXPECT_EQ(full.fragment(), "frag");
  EXPECT_TRUE(full.is_special());

  const auto bare = Url::parse("http://h").value();
  EXPECT_EQ(bare.port(), std::nullopt);
  // port() tells only what the text says; this accessor falls back to the default of the scheme,
  // and for mailto below it has none to give.
  EXPECT_EQ(bare.port_or_known_default(), 80);
  EXPECT_EQ(bare.path(), "/");
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.fragment(), std::nullopt);
  EXPECT_EQ(bare.username(), "");

  const auto empty_parts = Url::parse("http://h/?#").value();
  EXPECT_EQ(empty_parts.query(), "");
  EXPECT_EQ(empty_parts.fragment(), "");

  const auto v6 = Url::parse("http://[0::1]:3000").value();
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.host_kind(), Url::HostKind::Ipv6);
  EXPECT_EQ(v6.port(), 3000);

  // There is no slash after the colon and mailto is not a special scheme, so the rest is one
  // opaque path and there is no host.
  const auto mail = Url::parse("mailto:a@b?subject=x").value();
  EXPECT_EQ(mail.host(), std::nullopt);
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_EQ(mail.path(), "a@b");
  EXPECT_EQ(mail.query(), "subject=x");
  EXPECT_FALSE(mail.is_special());
  EXPECT_EQ(mail.port_or_known_default(), std::nullopt);

  const auto custom = Url::parse("tillerform-link://Dira/x").value();
  EXPECT_EQ(custom.host(), "Dira");
  EXPECT_EQ(custom.host_kind(), Url::HostKind::Opaque);

  const auto dotted = Url::parse("foo:/.//x").value();
  EXPECT_EQ(dotted.path(), "//x");
}

TEST(UrlParse, KnowsLoopbackHosts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:8787/", true},
      {"http://LOCALHOST/", true},
      {"http://127.0.0.1/", true},
      {"http://127.1.2.3/", true},
      {"http://127.1/", true},
      {"http://[::1]/", true},
      {"http://[0::1]/", true},
      {"http://128.0.0.1/", false},
      {"http://localhost.example/", false},
      {"http://[::2]/", false},
      {"http://example.com/", false},
      {"mailto:localhost", false},
  };
  for (const auto& [input, loopback] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Url::parse(input).value().host_is_loopback(), loopback);
  }
}

struct JoinCase {
  std::string_view base;
  std::string_view reference;
  std::string_view expected;  // the joined text, or the error
};

TEST(UrlJoin, ResolvesReferencesAgainstTheBase) {
  // How much of the base survives depends on how the reference starts. "?z" keeps the path, "#z"
  // keeps the query as well, and "other" replaces the last segment, "page". "../x" drops "page"
  // and then climbs from /dira/ to the root. A base with an opaque path accepts a fragment or a
  // full URL, as it has no folders to resolve against.
  const JoinCase cases[] = {
      // A path from the root drops the base's own path, query and fragment.
      {"http://h:8787/dira/?x=1#f", "/api/dira/events", "http://h:8787/api/dira/events"},
      {"https://h/dira/", "/api/dira/jobs/a%20b?x=1#y", "https://h/api/dira/jobs/a%20b?x=1#y"},
      {"https://h/dira/", "/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
      {"https://u:p@h:1/dira/", "/x", "https://u:p@h:1/x"},
      {"https://h/dira/page?q", "?z", "https://h/dira/page?z"},
      {"https://h/dira/page?q", "#z", "https://h/dira/page?q#z"},
      {"https://h/dira/page", "other", "https://h/dira/other"},
      {"https://h/dira/page", "../x", "https://h/x"},
      {"https://h/a", "\\x", "https://h/x"},
      {"https://h/a", "//other/x", "https://other/x"},
      {"https://h/a", "http://o:80", "http://o/"},
      {"https://h/a", "", "https://h/a"},
      {"mailto:a@b", "#f", "mailto:a@b#f"},
      {"mailto:a@b", "https://h/", "https://h/"},
      {"mailto:a@b", "/x", "relative URL with a cannot-be-a-base base"},
      {"data:text/plain,hi", "x", "relative URL with a cannot-be-a-base base"},
      {"https://h/", "http://[::1", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    // The base has to parse, since value() would throw before join() runs; the errors in the table
    // come from the reference.
    const auto joined = Url::parse(c.base).value().join(c.reference);
    EXPECT_EQ(joined ? joined->text() : joined.error(), c.expected);
  }
}

TEST(UrlOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"http://h:80/", "http://h/", true},
      {"https://h:443/a", "https://h/b?c#d", true},
      {"http://H/", "http://h/", true},
      {"http://127.1/", "http://127.0.0.1:80/", true},
      {"http://u:p@h/", "http://h/", true},
      {"http://h/", "https://h/", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://h:8080/", "http://h/", false},
      {"http://a/", "http://b/", false},
      {"http://localhost/", "http://127.0.0.1/", false},
      // Opaque origins equal nothing, not even themselves.
      {"foo://h/", "foo://h/", false},
      {"file:///a", "file:///a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = Url::parse(c.a).value();
    const auto b = Url::parse(c.b).value();
    EXPECT_EQ(same_origin(a, b), c.same);
    // The answer must not depend on which URL comes first.
    EXPECT_EQ(same_origin(b, a), c.same);
  }
}

TEST(PercentEncoding, EncodesEverythingButUnreservedBytes) {
  // The slash is encoded too, so a whole path fits into one component. Encoding goes byte by byte:
  // the euro sign has three bytes in UTF-8 and becomes %E2%82%AC. A space turns into %20 and "+"
  // into %2B, so decoding brings both back.
  const TextCase cases[] = {
      {"Cube 1.gcode.3mf", "Cube%201.gcode.3mf"},
      {"a&b=c#d?e+f", "a%26b%3Dc%23d%3Fe%2Bf"},
      {"/home/u/jobs/x", "%2Fhome%2Fu%2Fjobs%2Fx"},
      {"-._~AZaz09", "-._~AZaz09"},
      {"100%", "100%25"},
      {"W\xC3\xBCrfel \xE2\x82\xAC.gcode", "W%C3%BCrfel%20%E2%82%AC.gcode"},
      {std::string_view("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto encoded = percent_encode_component(c.input);
    EXPECT_EQ(encoded, c.expected);
    EXPECT_EQ(percent_decode(encoded), c.input);
  }
}

TEST(PercentEncoding, DecodingLeavesBrokenEscapesAlone) {
  // An escape needs two hex digits: "%zz" has none and "%4" ends one short, so both stay. In
  // "%%41" the first "%" is followed by another "%" and is kept, and then "%41" becomes "A".
  const TextCase cases[] = {
      {"a%20b", "a b"}, {"%c3%BC", "\xC3\xBC"}, {"%zz%4", "%zz%4"}, {"%", "%"}, {"%%41", "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_decode(c.input), c.expected);
  }
}

}  // namespace
}  // namespace dira::platform
