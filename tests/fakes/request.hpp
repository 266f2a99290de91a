// What the fake servers record of each request, and the shape of the handlers that answer it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dira::fakes {

// How long a test waits for something the program should do soon. It only keeps a broken test
// from hanging; no test measures speed with it.
inline constexpr std::chrono::milliseconds kSafetyTimeout{30'000};

struct CapturedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;  // Empty when the route only counts bodies.
  std::uint64_t size = 0;
  std::string sha256;
};

struct CapturedRequest {
  std::string method;
  std::string path;          // Percent-decoded, without the query.
  std::string target;        // The request target exactly as sent.
  httplib::Params params;    // Query parameters, decoded.
  httplib::Headers headers;  // Every value of every header; names compare case-insensitively.
  std::string body;          // Empty for multipart bodies and when the route only counts bodies.
  std::uint64_t body_size = 0;
  std::string body_sha256;
  std::vector<CapturedPart> parts;   // The parts of a multipart/form-data body, in order.
  bool body_complete = true;         // False when the client stopped sending mid-body.
  bool answered_early = false;       // Answered from the head alone; the body was never read.
  std::vector<std::string> matches;  // The route pattern's match and groups; empty if unrouted.

  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
  [[nodiscard]] std::vector<std::string> header_values(const std::string& name) const;
  [[nodiscard]] std::optional<std::string> param(const std::string& name) const;
};

// A route's answer: it sees the captured request and fills httplib's response at will.
using Handler = std::function<void(const CapturedRequest&, httplib::Response&)>;

// What a route keeps of request bodies. Counting keeps only the size and SHA-256, for uploads
// too big to hold.
enum class BodyCapture { kKeep, kCount };

// The common answers.
[[nodiscard]] Handler reply_json(int status, std::string body);
[[nodiscard]] Handler reply_text(int status, std::string body,
                                 std::string content_type = "text/plain");
// A name may repeat (two WWW-Authenticate challenges); its values go out in the given order.
[[nodiscard]] Handler reply_headers(int status,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body = {}, std::string content_type = "text/plain");

}  // namespace dira::fakes
