// The service's API client: base URL, the shared HTTP client, the bearer token, and the errors of
// every service call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/http/http.hpp"
#include "platform/json/record.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

namespace http = platform::http;

// The limit on every service call but the events stream and file downloads.
inline constexpr Duration kServiceTimeout = std::chrono::seconds(30);
// The most of a service answer that is read into memory: far above any record the service
// sends, far below what would hold up the link or weigh on memory.
inline constexpr std::size_t kServiceAnswerLimit = 4 * 1024 * 1024;

class ApiError {
 public:
  enum class Kind : std::uint8_t {
    Unlinked,
    NotFound,
    Gone,
    Http,
    Network,
    Unexpected,
    Cancelled,
    Io
  };

  static ApiError unlinked() { return ApiError(Kind::Unlinked); }
  static ApiError not_found() { return ApiError(Kind::NotFound); }
  static ApiError gone() { return ApiError(Kind::Gone); }
  static ApiError http_status(std::uint16_t status, std::string body);
  static ApiError network(http::HttpError error);
  static ApiError unexpected(std::string detail);
  static ApiError cancelled() { return ApiError(Kind::Cancelled); }
  static ApiError io(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint16_t status() const { return status_; }
  // The body start of `Http`, the detail of `Unexpected`, the text of `Io`.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] const std::optional<http::HttpError>& network_error() const { return network_; }
  // What logs, job reports and pairing errors show.
  [[nodiscard]] std::string text() const;

 private:
  explicit ApiError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string detail_;
  std::optional<http::HttpError> network_;
};

class ApiClient {
 public:
  // Parses the base URL and builds the service's HTTP client (the user agent names the version
  // and "linux"; connecting may take 10 s). `call_limit` bounds each service call that has one.
  static std::expected<std::shared_ptr<ApiClient>, ApiError> create(
      std::string_view base_url, std::string_view version, Duration call_limit = kServiceTimeout);

  // The base's scheme, host and port with `path` (which begins with "/") as the whole path.
  [[nodiscard]] platform::Url api_url(std::string_view path) const;

  // Adds "Authorization: Bearer {token}" when a token is held. A token that is not a valid
  // header value fails the request before it is sent.
  http::Request& authorize(http::Request& request) const;

  // Sends a request built for this service; a failure to send or to get an answer is `Network`,
  // a redirect that the request refused `Unexpected` with the refusal's text.
  Task<std::expected<http::Response, ApiError>> send(http::Request request) const;

  // A 2xx answer passes untouched; 401, 404 and 410 become their errors without reading the
  // body; any other status becomes `Http` with the start of the body.
  Task<std::expected<http::Response, ApiError>> check_response(http::Response response) const;

  // Reads the whole body, up to `kServiceAnswerLimit`, as the record T.
  template <class T>
  Task<std::expected<T, ApiError>> read_json(http::Response response) const {
    auto body = co_await response.bytes(kServiceAnswerLimit);
    if (!body) co_return std::unexpected(body_error(std::move(body.error())));
    auto record = platform::json::read_record<T>(*body);
    if (!record) co_return std::unexpected(unreadable_answer(record.error(), *body));
    co_return std::move(*record);
  }

  void set_token(std::optional<std::string> token);
  [[nodiscard]] bool has_token() const;

  [[nodiscard]] const platform::Url& base() const { return base_; }
  // The limit of a service call: every one but the events stream and file downloads.
  [[nodiscard]] Duration call_limit() const { return call_limit_; }
  [[nodiscard]] const std::shared_ptr<http::HttpClient>& client() const { return client_; }

  // The `Unexpected` error of an answer that does not read as the expected record.
  static ApiError unreadable_answer(const platform::json::Error& error, std::string_view body);
  // A body that could not be read: `Unexpected` when it was over its limit, else `Network`.
  static ApiError body_error(http::HttpError error);

 private:
  ApiClient(platform::Url base, std::shared_ptr<http::HttpClient> client, Duration call_limit)
      : base_(std::move(base)), client_(std::move(client)), call_limit_(call_limit) {}

  platform::Url base_;
  std::shared_ptr<http::HttpClient> client_;
  Duration call_limit_;
  mutable std::shared_mutex token_mutex_;
  std::optional<std::string> token_;
};

// Sends a service request (the caller has added the bearer token) with the service's time limit
// and reads its answer as a `T`.
template <class T>
Task<std::expected<T, ApiError>> request_json(const ApiClient& api, http::Request request) {
  request.timeout(api.call_limit());
  auto response = co_await api.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto checked = co_await api.check_response(std::move(*response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await api.read_json<T>(std::move(*checked));
}

// GET of one service path with the bearer token and the service's time limit, read as a `T`. The
// path is taken by value: the coroutine starts only when awaited, after the caller's text is gone.
template <class T>
Task<std::expected<T, ApiError>> get_json(const ApiClient& api, std::string path) {
  auto request = http::Request::get(api.api_url(path).text());
  api.authorize(request);
  co_return co_await request_json<T>(api, std::move(request));
}

}  // namespace dira::core
