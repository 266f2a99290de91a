/*
 * Turns text into Url values and answers questions about them. Parsing and joining both go through
 * a Record of separate parts, which UrlBuilder writes out as one string with 32-bit offsets, so
 * the accessors only slice and never parse again. Joining first takes the base apart into such a
 * Record. The views that accessors return point into the Url's own text and must not outlive it.
 * The percent functions stand apart and work on plain strings.
 */
#include "platform/url/url.hpp"

#include <limits>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/url/detail.hpp"

namespace dira::platform {

using url_detail::default_port;
using url_detail::Failure;
using url_detail::failure_text;
using url_detail::hex_value;
using url_detail::is_special_scheme;
using url_detail::parse_record;
using url_detail::Record;

namespace {

// The inverse of UrlBuilder::build: join needs the base as parts, but a Url keeps only its text
// and offsets. A part added to one of the two must be added to the other, or joining loses it.
Record record_of(const Url& url) {
  Record r;
  r.scheme = url.scheme();
  r.username = url.username();
  r.password = url.password();
  if (auto host = url.host()) r.host = std::string(*host);
  r.host_kind = url.host_kind();
  r.port = url.port();
  r.opaque = url.has_opaque_path();
  if (r.opaque) {
    r.opaque_path = url.path();
  } else if (!url.path().empty()) {
    // The leading "/" is cut because build writes one before each segment: "/a/b" becomes "a" and
    // "b", and is written back as "/a/b".
    for (auto segment : url_detail::split(url.path().substr(1), '/')) r.path.emplace_back(segment);
  }
  if (auto query = url.query()) r.query = std::string(*query);
  if (auto fragment = url.fragment()) r.fragment = std::string(*fragment);
  return r;
}

}  // namespace

// Writes a record out in the standard's serialisation and remembers where each part lies.
class UrlBuilder {
 public:
  static std::expected<Url, std::string> build(const Record& r) {
    Url u;
    std::string& t = u.text_;
    auto mark = [&t] { return static_cast<std::uint32_t>(t.size()); };
    t = r.scheme;
    u.scheme_end_ = mark();
    t += ':';
    if (r.host) {
      t += "//";
      u.username_start_ = mark();
      t += r.username;
      u.username_end_ = mark();
      if (!r.password.empty()) t += ':';
      u.password_start_ = mark();
      t += r.password;
      u.password_end_ = mark();
      if (!r.username.empty() || !r.password.empty()) t += '@';
      u.host_start_ = mark();
      t += *r.host;
      u.host_end_ = mark();
      if (r.port) t += ':' + std::to_string(*r.port);
    } else {
      u.username_start_ = u.username_end_ = u.password_start_ = u.password_end_ = mark();
      u.host_start_ = u.host_end_ = mark();
      // Without a host, a path beginning "//" would read back as an authority.
      if (!r.opaque && r.path.size() > 1 && r.path[0].empty()) t += "/.";
    }
    // Marked after any "/.", so path() leaves that prefix out: the segments "" and "x" give the
    // text "/.//x" but the path "//x", which record_of splits into the same segments again.
    u.path_start_ = mark();
    if (r.opaque) {
      t += r.opaque_path;
    } else {
      for (const auto& segment : r.path) {
        t += '/';
        t += segment;
      }
    }
    u.path_end_ = mark();
    if (r.query) {
      t += '?';
      u.query_start_ = mark();
      t += *r.query;
      u.has_query_ = true;
    }
    if (r.fragment) {
      t += '#';
      u.fragment_start_ = mark();
      t += *r.fragment;
      u.has_fragment_ = true;
    }
    // Offsets wrap silently while the text is being built. Checking the final length is enough,
    // since no offset exceeds it and the Url is dropped on failure.
    if (t.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(failure_text(Failure::Overflow));
    }
    u.port_ = r.port;
    u.host_kind_ = r.host ? r.host_kind : Url::HostKind::None;
    u.opaque_path_ = r.opaque;
    return u;
  }
};

std::expected<Url, std::string> Url::parse(std::string_view input) {
  auto record = parse_record(input, nullptr);
  if (!record) return std::unexpected(failure_text(record.error()));
  return UrlBuilder::build(*record);
}

std::expected<Url, std::string> Url::join(std::string_view reference) const {
  const Record base = record_of(*this);
  auto record = parse_record(reference, &base);
  if (!record) return std::unexpected(failure_text(record.error()));
  return UrlBuilder::build(*record);
}

std::optional<std::string_view> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return slice(host_start_, host_end_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme());
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  // The fragment starts past its "#", so one less is where the query ends.
  const auto end = has_fragment_ ? fragment_start_ - 1 : static_cast<std::uint32_t>(text_.size());
  return slice(query_start_, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(text_).substr(fragment_start_);
}

bool Url::is_special() const {
  return is_special_scheme(scheme());
}

bool Url::host_is_loopback() const {
  const auto name = host();
  switch (host_kind_) {
    case HostKind::Domain:
      return name == "localhost";
    case HostKind::Ipv4:
      // The host text is in dotted decimal, so this prefix matches exactly the addresses whose
      // first number is 127; the final dot belongs to the test.
      return name->starts_with("127.");
    case HostKind::Ipv6:
      return name == "[::1]";
    default:
      return false;
  }
}

bool same_origin(const Url& a, const Url& b) {
  // Only these schemes have an origin made of scheme, host and port; file: and every other
  // scheme give each URL an origin of its own.
  auto has_tuple_origin = [](const Url& u) { return u.is_special() && u.scheme() != "file"; };
  return has_tuple_origin(a) && has_tuple_origin(b) && a.scheme() == b.scheme() &&
         a.host() == b.host() && a.port_or_known_default() == b.port_or_known_default();
}

std::string percent_encode_component(std::string_view bytes) {
  return boost::urls::encode(bytes, boost::urls::unreserved_chars);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it is.
    // Decoding is a single pass: "%2541" gives "%41", not "A", because the index moves past each
    // decoded triple.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace dira::platform
