// The HTTP client: libcurl's multi interface behind one small type shared by many tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/url/url.hpp"

namespace dira::platform::http {

using namespace std::chrono_literals;

// A failed request. `kind` tells what callers branch on; `text()` is curl's own description.
class HttpError {
 public:
  enum class Kind : std::uint8_t {
    connect,    // no connection could be made (refused, unresolvable, unreachable)
    timeout,    // a time limit ran out (connecting, or the request's own limit)
    reset,      // the connection broke (reset, or a failed send or receive) before an answer
    body,       // the answer's body failed after its headers had arrived
    builder,    // the request could not be built (an invalid header value, an unusable URL)
    file,       // a local file for the request body could not be read
    redirect,   // a redirect that the request's policy or its check refused
    stalled,    // nothing moved either way for the request's stall limit
    too_large,  // a body read into memory was larger than the reader's limit
    other,      // anything else: TLS, protocol errors, too many redirects
  };

  HttpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_connect() const { return kind_ == Kind::connect; }
  [[nodiscard]] bool is_timeout() const { return kind_ == Kind::timeout; }
  [[nodiscard]] const std::string& text() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

struct Header {
  std::string name;
  std::string value;
  // Never shown in logs or descriptions (tokens, keys, Digest answers).
  bool sensitive = false;
};

// Headers of an answer, in arrival order; names compare without regard to letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Every value of a repeated header, in order (a Digest challenge can come in several).
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One part of a multipart form. A file part is read from disk while it is sent.
struct TextPart {
  std::string name;
  std::string value;
};
struct FilePart {
  std::string name;
  std::filesystem::path path;
  std::string file_name;
  std::string content_type = "application/octet-stream";
};
using FormPart = std::variant<TextPart, FilePart>;

// Which redirects a request follows. Every kind follows at most 10, and no sensitive header (a
// token, a key, a Digest answer) ever follows one to another origin.
enum class Redirects : std::uint8_t {
  follow,       // wherever they lead
  same_origin,  // a redirect to another origin fails the request with a `redirect` error
};

// Looks at the next address of a redirect before it is followed: nothing lets it be followed,
// a text refuses it and becomes the text of the request's `redirect` error.
using RedirectCheck = std::function<std::optional<std::string>(const Url& next)>;

class Request {
 public:
  Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
  static Request get(std::string url) { return {"GET", std::move(url)}; }
  static Request post(std::string url) { return {"POST", std::move(url)}; }
  static Request put(std::string url) { return {"PUT", std::move(url)}; }
  static Request del(std::string url) { return {"DELETE", std::move(url)}; }

  Request& header(std::string name, std::string value);
  Request& sensitive_header(std::string name, std::string value);
  // A compact JSON text with "Content-Type: application/json".
  Request& json(std::string body);
  Request& body(std::string bytes, std::string content_type = {});
  // The body is the file, streamed from disk with its size as Content-Length.
  Request& file_body(std::filesystem::path path, std::string content_type = {});
  Request& multipart(std::vector<FormPart> parts);
  // A limit on the whole request: connecting, sending and reading the answer.
  Request& timeout(Duration limit);
  // Fails the request with a `stalled` error once no byte has gone out or come in for `limit`
  // (a reader that holds the answer back does not count as a stall).
  Request& stall_limit(Duration limit);
  Request& redirects(Redirects policy);
  // Called for every redirect of the request, after the policy has let it through.
  Request& check_redirects(RedirectCheck check);
  // Marks the request as failed while it was built; sending it gives a builder error.
  Request& fail(std::string reason);

  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  [[nodiscard]] const std::optional<std::string>& build_error() const { return build_error_; }
  [[nodiscard]] Redirects redirect_policy() const { return redirects_; }
  [[nodiscard]] bool has_header(std::string_view name) const;
  // Method, URL and headers for logs, with sensitive values masked.
  [[nodiscard]] std::string describe() const;

 private:
  friend class Transfer;
  friend class HttpClient;
  // The request that follows a redirect with `status` to `next`, or why it is not followed.
  std::expected<Request, HttpError> redirected(int status, const Url& next) const;

  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::variant<std::monostate, std::string, std::filesystem::path, std::vector<FormPart>> body_;
  std::optional<Duration> timeout_;
  std::optional<Duration> stall_limit_;
  Redirects redirects_ = Redirects::follow;
  RedirectCheck check_redirects_;
  std::optional<std::string> build_error_;
};

// The end of an answer's body.
struct BodyEnd {
  friend bool operator==(const BodyEnd&, const BodyEnd&) = default;
};

// One wait on a streamed body: some bytes, the end, a failure, or nothing within the limit.
using BodyEvent = std::variant<std::string, BodyEnd, HttpError, TimedOut>;

class Transfer;

// An answer whose status line and headers have arrived; the body is read from it. Dropping it
// before the body has ended stops the transfer and closes its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] int status() const;
  [[nodiscard]] const Headers& headers() const;
  // The URL that answered, after redirects.
  [[nodiscard]] const std::string& url() const;

  // Everything that has arrived since the last call, once that is at least `at_least` bytes or
  // its first byte has waited `hold`; the end, a failure or `TimedOut` once nothing is left
  // before it. `limit`, when given, is how long this wait may go without a single byte arriving:
  // it starts again with every arrival, however few bytes that brings. A reader that hands each
  // piece to another thread (a file write on the blocking pool) asks for large pieces, so that the
  // small ones the network delivers (a TLS record each) do not each cost a hand-over between
  // threads.
  Task<BodyEvent> next_chunk(std::optional<Duration> limit = std::nullopt, std::size_t at_least = 1,
                             Duration hold = Duration::zero());
  // The buffer of a piece the reader is done with: a later piece is collected into it instead
  // of a new one, so a long body cycles through two buffers.
  void give_back(std::string buffer);

  // The whole body. More than `max_bytes` (announced or arrived) stops the transfer with a
  // `too_large` error that names the limit.
  Task<std::expected<std::string, HttpError>> bytes(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

 private:
  friend class HttpClient;
  explicit Response(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
};

class Driver;

// One client for many concurrent requests; connections are pooled and reused. All transfers of a
// client are driven by one thread of its own through curl's multi interface, never a thread per
// request. Safe to use from any task.
class HttpClient {
 public:
  struct Options {
    std::string user_agent;
    Duration connect_timeout = 10s;
    // How many idle connections the client keeps open for later requests, across all hosts;
    // 0 leaves it to curl, which sizes its cache by the requests under way (four for each), so
    // a client that speaks to many hosts one after another keeps almost none of them.
    std::size_t kept_connections = 0;
  };

  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(Options options);
  ~HttpClient();

  // Sends the request and gives the answer once its headers have arrived, after the redirects
  // its policy lets it follow. An answer that a server sends while the body is still going out
  // (a refusal before the upload was read) is the answer, even when the server then drops the
  // connection. Cancelling the wait stops the transfer at once.
  Task<std::expected<Response, HttpError>> send(Request request);

  [[nodiscard]] const Options& options() const { return options_; }

 private:
  // One request, without following its redirects.
  Task<std::expected<Response, HttpError>> send_once(const Request& request);

  HttpClient(Options options, std::shared_ptr<Driver> driver);
  Options options_;
  std::shared_ptr<Driver> driver_;
};

// True when `value` may stand in a header without changing the request's framing: no control
// characters other than tab.
bool is_valid_header_value(std::string_view value);

// A size as people read it: "4 MiB", "64 KiB", "1000 bytes".
std::string describe_size(std::size_t bytes);
// A duration as people read it: "60 s", "250 ms".
std::string describe_duration(Duration duration);

}  // namespace dira::platform::http
