/*
 * Turns a server's Digest challenge into the Authorization value that answers it. Client::answer
 * drives the work: the header text goes through parse_challenge, then a random client nonce and a
 * nonce count are drawn, and authorization hashes login, challenge and request into the response.
 * Failures travel back as std::expected errors, and the first one ends the work. The nonce counts,
 * guarded by a mutex, are the only state kept between calls, so authorization itself depends on
 * nothing but its arguments and, for "auth-int", the body file.
 */
#include "platform/digest/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace dira::platform::digest {

namespace {

using Kind = Error::Kind;

std::unexpected<Error> unanswerable(std::string text) {
  return std::unexpected(Error(Kind::unanswerable, std::move(text)));
}

std::unexpected<Error> unsupported(std::string text) {
  return std::unexpected(Error(Kind::unsupported, std::move(text)));
}

// Changes ASCII letters only, whatever the locale; other bytes, UTF-8 ones included, pass through
// unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

std::string hex_of(const unsigned char* data, std::size_t size) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xaf gives "a", then "f".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over one header value, for the auth-param grammar of RFC 7235.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  [[nodiscard]] bool done() const { return pos_ >= text_.size(); }
  // The '\0' at the end is neither a token character nor a delimiter the parser looks for, so
  // callers may peek without testing done() first.
  [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }
  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  [[nodiscard]] std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

  // Gives an empty view, without moving, when the cursor is not on a token character. The view
  // points into the scanned text.
  std::string_view token() {
    const std::size_t start = pos_;
    while (!done() && is_token_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A quoted-string with its escapes undone; nothing when it has no closing quote.
  std::optional<std::string> quoted() {
    std::string out;
    // The caller must have seen the quote with peek(); it is skipped here unchecked.
    ++pos_;  // the opening quote
    while (!done()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) return std::nullopt;
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        out += text_[pos_++];
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct AlgorithmName {
  std::string_view name;
  Algorithm algorithm;
  bool session;
};

// Names are compared whole, so "SHA-256" does not match the "-sess" entry that begins with it.
constexpr std::array kAlgorithms = {
    AlgorithmName{"MD5", Algorithm::md5, false},
    AlgorithmName{"MD5-sess", Algorithm::md5, true},
    AlgorithmName{"SHA-256", Algorithm::sha256, false},
    AlgorithmName{"SHA-256-sess", Algorithm::sha256, true},
    AlgorithmName{"SHA-512-256", Algorithm::sha512_256, false},
    AlgorithmName{"SHA-512-256-sess", Algorithm::sha512_256, true},
};

const EVP_MD* evp_of(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::md5:
      return EVP_md5();
    case Algorithm::sha256:
      return EVP_sha256();
    case Algorithm::sha512_256:
      return EVP_sha512_256();
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return EVP_md5();
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One hash computed piece by piece, written out as lower-case hex digits.
class Hash {
 public:
  // A failed allocation or a digest that OpenSSL refuses to start leaves ok_ false, which surfaces
  // only in hex().
  explicit Hash(Algorithm algorithm) : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), evp_of(algorithm), nullptr) == 1;
  }

  Hash& update(std::string_view bytes) {
    // Once a step has failed, ok_ stays false and later pieces are skipped, so a chain of updates
    // needs one check, at hex().
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
    return *this;
  }

  // Finishes the context, so call it once, after the last update.
  std::expected<std::string, Error> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1) {
      return unanswerable("the hash could not be computed");
    }
    return hex_of(digest.data(), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
  bool ok_ = false;
};

std::expected<std::string, Error> hash_of(Algorithm algorithm, std::string_view bytes) {
  return Hash(algorithm).update(bytes).hex();
}

std::expected<std::string, Error> hash_of_file(Algorithm algorithm,
                                               const std::filesystem::path& path) {
  // Reads errno when called, so it must run before any other call that could change it.
  const auto failed = [] {
    return std::unexpected(
        Error(Kind::body, std::error_code(errno, std::generic_category()).message()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  Hash hash(algorithm);
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // The error is built before close(), which may overwrite errno.
      auto error = failed();
      ::close(fd);
      return error;
    }
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hash.hex();
}

std::expected<std::string, Error> hash_of_body(Algorithm algorithm, const Body& body) {
  if (const auto* bytes = std::get_if<std::string_view>(&body)) return hash_of(algorithm, *bytes);
  if (const auto* file = std::get_if<std::filesystem::path>(&body)) {
    return hash_of_file(algorithm, *file);
  }
  // A request without a body hashes as zero bytes, so "auth-int" still gets a body digest.
  return hash_of(algorithm, {});
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Quotes and backslashes get a backslash, the reverse of what Scanner::quoted undoes. The
    // hashes are made from the unescaped text.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A user name that a quoted-string cannot carry (control characters, non-ASCII letters) goes
// into "username*" as UTF-8, percent-encoded (RFC 8187).
std::string username_param(std::string_view username) {
  const bool plain = std::ranges::all_of(username, [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
  if (plain) return "username=" + quote(username);
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out = "username*=UTF-8''";
  for (const char c : username) {
    const auto b = static_cast<unsigned char>(c);
    // Narrower than is_token_char: the apostrophe, "*" and "%" are escaped here, as the apostrophe
    // parts the charset from the value and "%" starts an escape. The two UTF-8 bytes of "é" become
    // "%C3%A9".
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 0x0f];
    }
  }
  return out;
}

// The nonce count as the eight hex digits the header carries.
std::string count_text(std::uint32_t nc) {
  // Shifting puts the highest byte first on any machine, and leading zeros stay: 26 gives
  // "0000001a".
  const std::array<unsigned char, 4> bytes = {
      static_cast<unsigned char>(nc >> 24), static_cast<unsigned char>(nc >> 16),
      static_cast<unsigned char>(nc >> 8), static_cast<unsigned char>(nc)};
  return hex_of(bytes.data(), bytes.size());
}

}  // namespace

// Walks the parameters one by one, skipping empty list items such as ",,". Parameters it does not
// know are checked for form and repetition, then ignored. Realm and nonce are tested after the
// loop, since parameters may come in any order.
std::expected<Challenge, Error> parse_challenge(std::string_view value) {
  Scanner scan(value);
  scan.skip_space();
  if (!equals_ignoring_case(scan.token(), "digest")) return unanswerable("not a Digest challenge");

  Challenge challenge;
  std::vector<std::string> seen;
  // Starts true so that the first parameter needs no comma before it.
  bool after_comma = true;
  bool first = true;
  for (;;) {
    scan.skip_space();
    if (scan.done()) break;
    if (scan.peek() == ',') {
      scan.advance();
      after_comma = true;
      continue;
    }
    // The scheme word and its first parameter are parted by a space, later parameters by commas.
    if (!after_comma && !first) return unanswerable("the challenge's parameters are malformed");
    // In `Digest realm="a", nonce="b", Basic realm="c"` the third name read is "basic"; an "r"
    // follows it instead of "=", so parsing stops there with realm "a" and nonce "b".
    const std::size_t start = scan.position();
    const std::string name = lowered(scan.token());
    if (name.empty()) return unanswerable("the challenge's parameters are malformed");
    scan.skip_space();
    if (scan.peek() != '=') {
      // A token without "=" after a comma begins the next challenge of the same value.
      if (!first) {
        scan.rewind(start);
        break;
      }
      return unanswerable("the challenge's parameters are malformed");
    }
    scan.advance();
    scan.skip_space();
    std::string param;
    if (scan.peek() == '"') {
      auto unquoted = scan.quoted();
      if (!unquoted) return unanswerable("the challenge has an unterminated quoted value");
      param = std::move(*unquoted);
    } else {
      param = std::string(scan.token());
      if (param.empty()) return unanswerable("the challenge's parameters are malformed");
    }
    first = false;
    after_comma = false;

    // Names are already lower-cased, so "Realm" and "realm" count as the same parameter.
    if (std::ranges::find(seen, name) != seen.end()) {
      return unanswerable("the challenge repeats the parameter " + name);
    }
    seen.push_back(name);
    if (name == "realm") {
      challenge.realm = std::move(param);
    } else if (name == "nonce") {
      challenge.nonce = std::move(param);
    } else if (name == "opaque") {
      challenge.opaque = std::move(param);
    } else if (name == "stale") {
      challenge.stale = equals_ignoring_case(param, "true");
    } else if (name == "algorithm") {
      const auto known = std::ranges::find_if(
          kAlgorithms, [&](const AlgorithmName& a) { return equals_ignoring_case(a.name, param); });
      // An unknown algorithm fails the whole challenge; falling back to the MD5 default would give
      // a response the server could not match.
      if (known == kAlgorithms.end()) return unsupported("the Digest algorithm " + param);
      challenge.algorithm = known->algorithm;
      challenge.session = known->session;
      challenge.algorithm_name = std::move(param);
    } else if (name == "qop") {
      std::string_view list = param;
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a comma the position is npos, and substr takes all that is left. "auth,
        // auth-int" yields "auth" and "auth-int"; blank items are dropped, so a blank list counts
        // as no qop at all.
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
          item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) challenge.qop.push_back(lowered(item));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
  }
  // An empty realm is accepted as long as the parameter is there, whereas the nonce must have
  // content.
  if (std::ranges::find(seen, "realm") == seen.end()) {
    return unanswerable("the challenge has no realm");
  }
  if (challenge.nonce.empty()) return unanswerable("the challenge has no nonce");
  return challenge;
}

std::expected<std::string, Error> authorization(const Challenge& challenge, const Login& login,
                                                const RequestLine& request, std::string_view cnonce,
                                                std::uint32_t nc) {
  // Stays empty for the older form; the tests below on qop then leave out the count, the client
  // nonce and the qop itself.
  std::optional<std::string_view> qop;
  if (!challenge.qop.empty()) {
    if (std::ranges::find(challenge.qop, "auth") != challenge.qop.end()) {
      qop = "auth";
    } else if (std::ranges::find(challenge.qop, "auth-int") != challenge.qop.end()) {
      qop = "auth-int";
    } else {
      return unsupported("a Digest quality of protection other than auth and auth-int");
    }
  }
  // The older form without a quality of protection has no client nonce to make a session key of.
  if (!qop && challenge.session) {
    return unanswerable("a session algorithm needs a quality of protection");
  }

  const Algorithm algorithm = challenge.algorithm;
  const std::string count = count_text(nc);
  auto ha1 = Hash(algorithm)
                 .update(login.username)
                 .update(":")
                 .update(challenge.realm)
                 .update(":")
                 .update(login.password)
                 .hex();
  if (!ha1) return std::unexpected(ha1.error());
  // The session form hashes the hex text of the first digest, not its raw bytes, together with
  // both nonces.
  if (challenge.session) {
    ha1 = Hash(algorithm)
              .update(*ha1)
              .update(":")
              .update(challenge.nonce)
              .update(":")
              .update(cnonce)
              .hex();
    if (!ha1) return std::unexpected(ha1.error());
  }

  Hash a2(algorithm);
  a2.update(request.method).update(":").update(request.uri);
  // An empty optional compares unequal to the text, so the older form never reads the body.
  if (qop == "auth-int") {
    const auto body = hash_of_body(algorithm, request.body);
    if (!body) return std::unexpected(body.error());
    a2.update(":").update(*body);
  }
  const auto ha2 = a2.hex();
  if (!ha2) return std::unexpected(ha2.error());

  Hash response(algorithm);
  response.update(*ha1).update(":").update(challenge.nonce).update(":");
  // These fields go between nonce and A2 hash, in this order. The count must be the same text that
  // is sent as "nc", leading zeros included, or the server computes another response.
  if (qop) response.update(count).update(":").update(cnonce).update(":").update(*qop).update(":");
  const auto answer = response.update(*ha2).hex();
  if (!answer) return std::unexpected(answer.error());

  std::string out = "Digest " + username_param(login.username);
  out += ", realm=" + quote(challenge.realm);
  out += ", uri=" + quote(request.uri);
  // Echoed in the server's own spelling and left out when the challenge named none. Like nc and
  // qop, it goes unquoted.
  if (challenge.algorithm_name) out += ", algorithm=" + *challenge.algorithm_name;
  out += ", nonce=" + quote(challenge.nonce);
  if (qop) {
    out += ", nc=" + count;
    out += ", cnonce=" + quote(cnonce);
    out += ", qop=" + std::string(*qop);
  }
  out += ", response=" + quote(*answer);
  if (challenge.opaque) out += ", opaque=" + quote(*challenge.opaque);
  return out;
}

std::expected<std::string, Error> random_cnonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(Error(Kind::random, "no random bytes for the client nonce"));
  }
  return hex_of(bytes.data(), bytes.size());
}

std::expected<std::string, Error> Client::answer(std::string_view challenge_text,
                                                 const Login& login, const RequestLine& request) {
  auto challenge = parse_challenge(challenge_text);
  if (!challenge) return std::unexpected(challenge.error());
  auto cnonce = random_cnonce();
  if (!cnonce) return std::unexpected(cnonce.error());
  // The count is drawn last, so an unreadable challenge or missing random bytes use none up; a
  // failure inside authorization does. The lock is released before any hashing starts.
  return authorization(*challenge, login, request, *cnonce, next_count(challenge->nonce));
}

// Finding, raising and storing the count happen under one lock, so two tasks answering the same
// nonce get different counts.
std::uint32_t Client::next_count(const std::string& nonce) {
  std::lock_guard lock(counts_mutex_);
  const auto known =
      std::ranges::find(counts_, nonce, &std::pair<std::string, std::uint32_t>::first);
  std::uint32_t count = 1;
  if (known != counts_.end()) {
    count = known->second + 1;
    // Removed here and appended again below, which moves the nonce to the recent end; a nonce last
    // used with count 2 goes back in with 3.
    counts_.erase(known);
  }
  counts_.emplace_back(nonce, count);
  // At most one entry is added per call, so dropping one is enough: a 17th nonce pushes out the
  // one unused longest.
  if (counts_.size() > kRemembered) counts_.pop_front();
  return count;
}

}  // namespace dira::platform::digest
