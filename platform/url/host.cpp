/*
 * Turns the host part of a URL into normalized text and a kind. `parse_host` picks the route: a
 * leading bracket means IPv6, an opaque host is only checked and percent-encoded, and anything
 * else is percent-decoded, lowercased, checked and, if its last label is a number, read as IPv4.
 * Addresses are printed anew from their numeric value, so different spellings of one address end
 * up as the same text.
 */
#include <algorithm>
#include <array>
#include <cstddef>

#include <boost/url/ipv6_address.hpp>

#include "platform/url/detail.hpp"

namespace dira::platform::url_detail {

// The reasons as error texts show them, after the URL and ": ".
std::string failure_text(Failure failure) {
  switch (failure) {
    case Failure::RelativeWithoutBase:
      return "relative URL without a base";
    case Failure::RelativeWithOpaqueBase:
      return "relative URL with a cannot-be-a-base base";
    case Failure::EmptyHost:
      return "empty host";
    case Failure::InvalidPort:
      return "invalid port number";
    case Failure::InvalidIpv4:
      return "invalid IPv4 address";
    case Failure::InvalidIpv6:
      return "invalid IPv6 address";
    case Failure::InvalidDomainCharacter:
      return "invalid domain character";
    case Failure::Idna:
      return "invalid international domain name";
    case Failure::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only with a value that is none of the enumerators, as the switch has no default.
  return "invalid URL";
}

// There is always one part more than there are separators, so callers may use `back()` without a
// check: "a." gives "a" and "". The parts are views and must not outlive the characters of `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

namespace {

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// --- IPv4 in the number forms browsers accept: 127.1, 0x7f.1, 017700000001 ---------------

// Values beyond 2^32 only need to stay beyond it, so they are capped instead of overflowing.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is decimal, and
// "0x" with nothing after it reads as 0. An empty part, or a digit outside the radix as in "09",
// gives nothing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Capping after each digit keeps the next product below 2^45, so 64 bits suffice however long
    // the number is.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kNumberCap);
  }
  return value;
}

// A host whose last label is a number is meant as an IPv4 address, so it must read as one.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is ignored, so "1.2.3.4." is judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  // The digit test matters for a label such as "09": it is no valid octal number, yet the host
  // must then fail as an IPv4 address and not pass as a domain name.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills every byte the others left over.
  const std::uint64_t last = numbers.back();
  // With n numbers the last one covers 5 - n bytes. In "127.1" it may use three, so it must be
  // below 2^24, and the address is 1 + (127 << 24), which is 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
         std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

// Browsers compress only a run of two or more zero pieces (the first longest one) and never
// write an embedded IPv4 address, where Boost.URL's own printing does both differently.
std::string ipv6_text(const boost::urls::ipv6_address::bytes_type& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256U + bytes[2 * i + 1];
  std::size_t compress = 8;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // keeps the first of two equal runs. If no run qualifies, `compress` stays 8, an index the
  // printing loop never reaches.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && pieces[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      // The piece before the run has already written one colon, so one more makes "::"; at the
      // start both are needed. The index then moves to the last zero of the run, and the loop's
      // own step passes it.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written even when the whole piece is 0.
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace

std::expected<ParsedHost, Failure> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(Failure::InvalidIpv6);
    const auto address = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(Failure::InvalidIpv6);
    return ParsedHost{'[' + ipv6_text(address->to_bytes()) + ']', Url::HostKind::Ipv6};
  }
  if (opaque) {
    for (char c : input) {
      if (is_forbidden_host_char(c)) return std::unexpected(Failure::InvalidDomainCharacter);
    }
    std::string text;
    append_encoded(text, input, kC0ControlKeep);
    const auto kind = text.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque;
    return ParsedHost{std::move(text), kind};
  }
  // Without an IDNA library only ASCII names can be mapped faithfully; anything else is
  // refused rather than sent to a resolver in a form no browser would use.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(Failure::Idna);
    c = ascii_lower(c);
  }
  if (domain.empty()) return std::unexpected(Failure::EmptyHost);
  // Checking the decoded name means that an encoded delimiter such as %2F is refused and cannot
  // become a "/" inside the host.
  for (char c : domain) {
    if (is_forbidden_domain_char(c)) return std::unexpected(Failure::InvalidDomainCharacter);
  }
  if (ends_in_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return std::unexpected(Failure::InvalidIpv4);
    return ParsedHost{ipv4_text(*address), Url::HostKind::Ipv4};
  }
  return ParsedHost{std::move(domain), Url::HostKind::Domain};
}

}  // namespace dira::platform::url_detail
