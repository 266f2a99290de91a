// Pieces shared by the parts of the URL reader: its failures, character sets, host parsing and
// the working record that the state machine fills. Not for use outside platform/url.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/grammar/lut_chars.hpp>

#include "platform/url/url.hpp"

namespace dira::platform::url_detail {

using Keep = boost::urls::grammar::lut_chars;

// Boost.URL reads URLs by RFC 3986, which refuses much of what browsers accept (spaces, "\",
// "{", "127.1", "http:host"), so the reading itself follows the browsers' state machine here,
// and Boost.URL does the parts that both agree on: the IPv6 grammar and character sets.
//
// Each set below lists the characters that stay as they are; every other byte, including every
// byte of a non-ASCII character, is percent-encoded.
constexpr Keep kC0ControlKeep = Keep([](char c) { return c >= 0x20 && c <= 0x7e; });
constexpr Keep kFragmentKeep = kC0ControlKeep - " \"<>`";
constexpr Keep kQueryKeep = kC0ControlKeep - " \"#<>";
constexpr Keep kSpecialQueryKeep = kQueryKeep - "'";
constexpr Keep kPathKeep = kQueryKeep - "?^`{}";
constexpr Keep kUserinfoKeep = kPathKeep - "/:;=@[\\]|";

enum class Failure {
  RelativeWithoutBase,
  RelativeWithOpaqueBase,
  EmptyHost,
  InvalidPort,
  InvalidIpv4,
  InvalidIpv6,
  InvalidDomainCharacter,
  Idna,
  Overflow,
};

std::string failure_text(Failure failure);

inline bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Boost.URL's encoder cannot be used here: it requires "%" to be encoded, while browsers leave
// a "%" in a URL alone.
inline void append_encoded(std::string& out, std::string_view bytes, const Keep& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    if (keep(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

inline void append_encoded(std::string& out, int c, const Keep& keep) {
  const char byte = static_cast<char>(c);
  append_encoded(out, std::string_view(&byte, 1), keep);
}

inline bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

inline std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator);

struct ParsedHost {
  std::string text;
  Url::HostKind kind;
};

// Reads the text between the authority's "@" (or "//") and its port or path. `opaque` is set
// for schemes without special treatment, whose hosts keep their case and are not resolved.
std::expected<ParsedHost, Failure> parse_host(std::string_view input, bool opaque);

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  Url::HostKind host_kind = Url::HostKind::None;
  std::optional<std::uint16_t> port;
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  void copy_authority(const Record& base) {
    username = base.username;
    password = base.password;
    host = base.host;
    host_kind = base.host_kind;
    port = base.port;
  }

  void set_host(ParsedHost parsed) {
    host = std::move(parsed.text);
    host_kind = parsed.kind;
  }
};

// Reads `input` as an absolute URL or, when `base` is given, as a reference resolved against it.
std::expected<Record, Failure> parse_record(std::string_view input, const Record* base);

}  // namespace dira::platform::url_detail
