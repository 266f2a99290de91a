// HTTP Digest access authentication (RFC 7616), the client's side: reading a server's challenge
// and writing the "Authorization" value that answers it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dira::platform::digest {

enum class Algorithm : std::uint8_t { md5, sha256, sha512_256 };

// One Digest challenge as the server wrote it, its quoted values unquoted.
struct Challenge {
  std::string realm{};
  std::string nonce{};
  std::optional<std::string> opaque{};
  // The "algorithm" parameter as written; absent means MD5.
  std::optional<std::string> algorithm_name{};
  Algorithm algorithm = Algorithm::md5;
  bool session = false;  // the "-sess" form
  // The qualities of protection offered, lower-cased; empty when the challenge names none.
  std::vector<std::string> qop{};
  bool stale = false;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    unanswerable,  // the challenge cannot be read
    unsupported,   // the challenge asks for an algorithm or protection we do not speak
    body,          // the request's body file could not be read for "auth-int"
    random,        // the system gave no random bytes for the client nonce
  };

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// Reads one challenge: the scheme word "Digest" in any letter case and its parameters, up to the
// end of the value or the start of another challenge in the same value.
std::expected<Challenge, Error> parse_challenge(std::string_view value);

// No body, the body's bytes, or a file on disk that is the body. Only "auth-int" reads it; a file
// is hashed piece by piece, never held whole.
using Body = std::variant<std::monostate, std::string_view, std::filesystem::path>;

// What is being authenticated: the method, the request target as sent (the digest URI) and the
// body.
struct RequestLine {
  std::string_view method{};
  std::string_view uri{};
  Body body{};
};

struct Login {
  std::string_view username{};
  std::string_view password{};
};

// The whole "Authorization" value for `challenge`, with the client nonce and nonce count given.
// "auth" is chosen when it is offered, else "auth-int"; a challenge that offers no quality of
// protection is answered in the older form without one. Hashing a file body for "auth-int"
// reads the whole file, so a caller with a file body runs this off its event loop.
std::expected<std::string, Error> authorization(const Challenge& challenge, const Login& login,
                                                const RequestLine& request, std::string_view cnonce,
                                                std::uint32_t nc);

// A client nonce of 128 bits from the system's secure random source, as 32 hex digits.
std::expected<std::string, Error> random_cnonce();

// Answers challenges with fresh client nonces and counts how often each server nonce was used,
// so that a nonce the server keeps handing out is never answered twice with the same count. Safe
// to share between tasks.
class Client {
 public:
  std::expected<std::string, Error> answer(std::string_view challenge, const Login& login,
                                           const RequestLine& request);

 private:
  std::uint32_t next_count(const std::string& nonce);

  // Most recently used last. A server gives out few nonces at a time, so only the latest ones are
  // remembered; one forgotten and met again starts over at 1, which a server that expired it
  // refuses with a fresh challenge anyway.
  static constexpr std::size_t kRemembered = 16;
  std::mutex counts_mutex_;
  std::deque<std::pair<std::string, std::uint32_t>> counts_;
};

}  // namespace dira::platform::digest
