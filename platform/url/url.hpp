// URLs as browsers read them (the WHATWG URL Standard): parsing, joining a reference to a base,
// origin comparison, and the percent-encoding that adapters and links put into URLs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dira::platform {

// A parsed, absolute URL. It always holds the standard's serialisation, so two URLs that
// mean the same thing have the same text (lower-case scheme and host of the web schemes,
// no default port, dot segments resolved, disallowed characters percent-encoded).
//
// Host names are ASCII only: a non-ASCII name is refused with "invalid international domain
// name", and "xn--" labels are taken as written without checking their Punycode.
class Url {
 public:
  // What kind of host the URL names; the serialised text alone cannot tell a domain from an
  // opaque host of another scheme.
  enum class HostKind : std::uint8_t { None, Empty, Domain, Opaque, Ipv4, Ipv6 };

  // Parses an absolute URL. The error is the parser's reason, for example "relative URL
  // without a base", "empty host" or "invalid port number".
  static std::expected<Url, std::string> parse(std::string_view input);

  // Resolves `reference` against this URL as the base, as a browser resolves a link on a page.
  // A relative reference against a base with an opaque path (mailto:, data:) fails with
  // "relative URL with a cannot-be-a-base base".
  std::expected<Url, std::string> join(std::string_view reference) const;

  std::string_view scheme() const { return slice(0, scheme_end_); }
  std::string_view username() const { return slice(username_start_, username_end_); }
  std::string_view password() const { return slice(password_start_, password_end_); }

  // The host as serialised: an IPv6 address in brackets, an IPv4 address in dotted decimal.
  // Absent when the URL has no host; an empty text for an empty host (file:///x).
  std::optional<std::string_view> host() const;
  HostKind host_kind() const { return host_kind_; }

  // The port as written, already absent when it was the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port for the web schemes that have one.
  std::optional<std::uint16_t> port_or_known_default() const;

  // The serialised path: "/" at least for the web schemes; the whole opaque text for
  // mailto:, data: and the like.
  std::string_view path() const { return slice(path_start_, path_end_); }
  // Without the leading "?" / "#"; absent when the URL has none (an empty one is present).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  // http, https, ws, wss, ftp and file get the standard's special treatment (a host, a
  // hierarchical path, backslashes read as slashes, default ports).
  bool is_special() const;
  // A path that is not made of segments (mailto:x, data:...); such a URL cannot be a base.
  bool has_opaque_path() const { return opaque_path_; }

  // True for the host "localhost", any IPv4 address in 127.0.0.0/8 and the IPv6 address ::1.
  bool host_is_loopback() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class UrlBuilder;
  Url() = default;

  std::string_view slice(std::uint32_t from, std::uint32_t to) const {
    return std::string_view(text_).substr(from, to - from);
  }

  std::string text_;
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_start_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_start_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t path_end_ = 0;
  std::uint32_t query_start_ = 0;  // past the "?", meaningful only when has_query_
  std::uint32_t fragment_start_ = 0;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// Same origin: the same scheme, host and port (a missing port taken as the scheme's default),
// for the web schemes that have such an origin. URLs of other schemes have an opaque origin,
// which equals no other, not even one of the same text.
bool same_origin(const Url& a, const Url& b);

// Percent-encodes one component (a query value, a link parameter, one path segment): every
// byte except the ASCII letters, digits and "-", ".", "_", "~" becomes "%XX" with upper-case
// hex digits, so "/", "&", "=", "#" and each byte of a non-ASCII letter are all encoded.
std::string percent_encode_component(std::string_view bytes);

// Decodes every "%XX" with two hex digits; a "%" not followed by two hex digits stays as it is.
// The result is bytes, which need not be valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace dira::platform
