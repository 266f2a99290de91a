/*
 * Reads a URL as a state machine over a cleaned copy of the input. Each turn looks at one
 * character, `c`, adds to `buffer` or to the record, and may change the state; the end of the
 * input gets turns of its own as `kEof`, so that a state can finish what it holds. A state that
 * steps `p` back hands the same character to its successor. `buffer` is shared by the states, so
 * one that has used it up clears it for the next. With a base, the relative and file states copy
 * the parts that the reference leaves out.
 */
#include <cstddef>
#include <limits>
#include <utility>

#include "platform/text/ascii.hpp"
#include "platform/url/detail.hpp"

namespace dira::platform::url_detail {
namespace {

using text::iequals_ascii;

constexpr int kEof = -1;

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return is_drive_letter(s) && s[1] == ':';
}

// The pair must fill a whole segment: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Encoded dots are compared as written, because the path state leaves "%" sequences undecoded.
bool is_single_dot(std::string_view s) {
  return s == "." || iequals_ascii(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

// The browsers' URL reading, one character at a time; a state may step back to let the next
// state see the same character again.
std::expected<Record, Failure> parse_record(std::string_view raw, const Record* base) {
  // The ends are trimmed first, then tabs and line breaks are dropped wherever they stand.
  // Positions from here on refer to the cleaned copy, not to `raw`.
  std::size_t first = 0;
  std::size_t end = raw.size();
  while (first < end && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (end > first && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - first);
  for (char c : raw.substr(first, end - first)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  const std::string_view in(input);
  auto at = [&](std::ptrdiff_t i) {
    // Going through unsigned char gives bytes the values 0 to 255; with a signed char, 0xFF would
    // become -1 and look like `kEof`.
    return i >= 0 && i < n ? static_cast<int>(static_cast<unsigned char>(in[i])) : kEof;
  };
  auto rest_after = [&](std::ptrdiff_t i) {
    return i + 1 <= n ? in.substr(static_cast<std::size_t>(i + 1)) : std::string_view();
  };
  auto rest_from = [&](std::ptrdiff_t i) {
    return i <= n ? in.substr(static_cast<std::size_t>(i)) : std::string_view();
  };
  auto fail = [](Failure f) { return std::unexpected(f); };

  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // `p` is signed because stepping back from the first character makes it -1 until the loop adds
  // 1.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    // Taken from the scheme as it stood when the turn began. A state that sets the scheme must ask
    // `url.special()` again in the same turn, as Scheme and Relative do.
    const bool special = url.special();
    const bool ends_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::exchange(buffer, {});
          // "file" is special too, but has its own rules for slashes and drive letters, so it is
          // tested before the general branches.
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            // With an http base, "http:a" is a relative reference; with an https base or none it
            // takes the next branch, where "a" becomes the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (rest_after(p).starts_with('/')) {
            state = State::PathOrAuthority;
            // Skips the slash just seen ahead, so the next state looks at what follows it: a
            // second "/" opens an authority, anything else belongs to the path.
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return fail(Failure::RelativeWithoutBase);
        // An opaque path has no segments to resolve against, so such a base accepts only a new
        // fragment.
        if (base->opaque && c != '#') return fail(Failure::RelativeWithOpaqueBase);
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && rest_after(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        // `special` is still false here, as the scheme was empty when the turn began.
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.copy_authority(*base);
          url.path = base->path;
          // An empty reference stops here with the base's path and query. The base's fragment is
          // not taken over.
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // A path in the reference replaces the base's query and last segment: "c" against
            // "/a/b?q" gives "/a/c".
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash keeps the base's authority but none of its path.
          url.copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && rest_after(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the user information; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // In "a@b@c" the buffer is "a" at the first "@" and "%40b" at the second, so the user
          // name grows to "a%40b". `kUserinfoKeep` leaves "%" alone, so the inserted "%40" is not
          // encoded twice.
          for (char b : buffer) {
            // Only the first ":" separates name and password, even across several "@"; later ones
            // go into the password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, kUserinfoKeep);
          }
          buffer.clear();
        } else if (ends_authority) {
          // User information must be followed by a host whatever the scheme. Without an "@", the
          // host state decides whether an empty host is allowed.
          if (at_sign_seen && buffer.empty()) return fail(Failure::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Inside brackets a colon is part of an IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(Failure::EmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return fail(Failure::EmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so the value never gets past 655359 and a long run of
              // digits cannot wrap around to a valid port.
              if (port > std::numeric_limits<std::uint16_t>::max()) {
                return fail(Failure::InvalidPort);
              }
            }
            if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(Failure::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL has a host even when it names none, namely an empty one; a file base may
        // replace it below.
        url.set_host({"", Url::HostKind::Empty});
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that names its own drive discards the whole base path; otherwise only
            // the last segment goes.
            if (starts_with_drive_letter(rest_from(p))) {
              url.path.clear();
            } else {
              shorten_path(url);
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_drive_letter(rest_from(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // A drive letter where the host would be is the path's first segment; the buffer
            // is kept for the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.set_host({"", Url::HostKind::Empty});
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            // In a file URL "localhost" means the same as no host, so both are stored as the empty
            // one.
            if (host->text == "localhost") *host = {"", Url::HostKind::Empty};
            url.set_host(std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // When the dots end the path, an empty segment keeps the trailing slash: "/a/b/.."
            // leaves "a" and "". Before a slash none is added, as the next segment takes that
            // place.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment can be a drive. "C|" is rewritten to "C:", the form that
            // `shorten_path` protects.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, c, kPathKeep);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost to trimming when the URL
          // is read again, so it is written encoded there.
          const int next = at(p + 1);
          url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.opaque_path, c, kC0ControlKeep);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is encoded in one go when it ends, and an apostrophe is encoded only for
          // special schemes.
          append_encoded(*url.query, buffer, special ? kSpecialQueryKeep : kQueryKeep);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, c, kFragmentKeep);
        break;
    }
    // Tested after the turn and not in the loop's head, so that `kEof` is handled too. A state
    // that steps back at the end leaves p below n, which gives the next state its own turn with
    // `kEof`.
    if (p >= n) break;
  }
  return url;
}

}  // namespace dira::platform::url_detail
