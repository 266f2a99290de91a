/*
 * Creates the service client and sorts the failures of a call into ApiError kinds that callers can
 * branch on. A call gets its URL from api_url and its token from authorize, then passes through
 * send, check_response and read_json in that order, stopping at the first error. The token is the
 * only member reassigned after creation, and a shared mutex lets requests read it while set_token
 * may replace it.
 */
#include "dira-core/src/api.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/text/ascii.hpp"

namespace dira::core {

namespace {
// Only the first 300 characters of an error body are kept; 300 characters take at most 1,200
// bytes, so reading further would only be thrown away.
constexpr std::size_t kErrorBodyChars = 300;
constexpr std::size_t kErrorBodyBytes = 64 * 1024;
constexpr std::size_t kAnswerExcerptChars = 200;
}  // namespace

ApiError ApiError::http_status(std::uint16_t status, std::string body) {
  ApiError e(Kind::Http);
  e.status_ = status;
  e.detail_ = std::move(body);
  return e;
}

ApiError ApiError::network(http::HttpError error) {
  ApiError e(Kind::Network);
  // Keeps the whole error rather than its text, so a caller can still ask for its kind through
  // network_error.
  e.network_ = std::move(error);
  return e;
}

ApiError ApiError::unexpected(std::string detail) {
  ApiError e(Kind::Unexpected);
  e.detail_ = std::move(detail);
  return e;
}

ApiError ApiError::io(std::string text) {
  ApiError e(Kind::Io);
  e.detail_ = std::move(text);
  return e;
}

std::string ApiError::text() const {
  switch (kind_) {
    case Kind::Unlinked:
      return "this computer was unlinked";
    case Kind::NotFound:
      return "not found";
    case Kind::Gone:
      return "gone";
    case Kind::Http:
      return fmt::format("server answered {}: {}", status_, detail_);
    case Kind::Network:
      return fmt::format("can't reach the server: {}", network_ ? network_->text() : "");
    case Kind::Unexpected:
      return fmt::format("unexpected answer: {}", detail_);
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Io:
      return detail_;
  }
  return {};
}

std::expected<std::shared_ptr<ApiClient>, ApiError> ApiClient::create(std::string_view base_url,
                                                                      std::string_view version,
                                                                      Duration call_limit) {
  const std::string user_agent = fmt::format("Tillerform-Dira/{} ({})", version, "linux");
  auto base = platform::Url::parse(base_url);
  if (!base)
    return std::unexpected(ApiError::unexpected(fmt::format("{}: {}", base_url, base.error())));
  // Every call joins an absolute path to the base; a base that cannot take one (mailto:, data:)
  // could never make a request, so it is refused here rather than at each call.
  if (base->has_opaque_path()) {
    return std::unexpected(ApiError::unexpected(
        fmt::format("{}: relative URL with a cannot-be-a-base base", base_url)));
  }
  auto client = http::HttpClient::create(
      {.user_agent = user_agent, .connect_timeout = std::chrono::seconds(10)});
  if (!client) return std::unexpected(ApiError::network(std::move(client.error())));
  // The constructor is private, out of reach of std::make_shared, so the object is made with new.
  return std::shared_ptr<ApiClient>(
      new ApiClient(std::move(*base), std::move(*client), call_limit));
}

platform::Url ApiClient::api_url(std::string_view path) const {
  // A path with a leading slash replaces the base's own path: a base ending in "/v1" joined with
  // "/jobs" gives "/jobs", not "/v1/jobs".
  auto joined = base_.join(path);
  // Cannot fail: the base takes paths (checked at creation) and the parser percent-encodes
  // whatever a path holds.
  return joined ? std::move(*joined) : base_;
}

http::Request& ApiClient::authorize(http::Request& request) const {
  std::string value;
  {
    // The token is copied under the lock and the lock released before the request is touched, so
    // set_token does not wait for the header work.
    std::shared_lock lock(token_mutex_);
    if (!token_) return request;
    value = "Bearer " + *token_;
  }
  // A request that already failed to build is returned as it is, without the token.
  if (request.build_error()) return request;
  if (!platform::text::is_visible_ascii(value))
    return request.fail("builder error: the bearer token is not a valid header value");
  return request.sensitive_header("Authorization", std::move(value));
}

// A status such as 500 still counts as a response here; check_response is what turns it into an
// error.
Task<std::expected<http::Response, ApiError>> ApiClient::send(http::Request request) const {
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    // The service's answer led somewhere the request may not go; that is no network failure.
    if (response.error().kind() == http::HttpError::Kind::redirect) {
      co_return std::unexpected(ApiError::unexpected(response.error().text()));
    }
    co_return std::unexpected(ApiError::network(std::move(response.error())));
  }
  co_return std::move(*response);
}

Task<std::expected<http::Response, ApiError>> ApiClient::check_response(
    http::Response response) const {
  const int status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  if (status == 401) co_return std::unexpected(ApiError::unlinked());
  if (status == 404) co_return std::unexpected(ApiError::not_found());
  if (status == 410) co_return std::unexpected(ApiError::gone());
  std::string body;
  for (;;) {
    auto event = co_await response.next_chunk();
    // Text received before the failure is dropped too, but the caller still gets the HTTP status
    // rather than a network error.
    if (std::holds_alternative<http::HttpError>(event)) {
      body.clear();  // a body that cannot be read counts as empty
      break;
    }
    auto* chunk = std::get_if<std::string>(&event);
    // Neither an error nor text means the body has ended.
    if (!chunk) break;
    body += *chunk;
    // Checked after the append, so the body can pass 64 KiB by part of the last chunk; the excerpt
    // below is cut to 300 characters either way.
    if (body.size() >= kErrorBodyBytes) break;
  }
  // A 503 whose body is "busy" shows in text() as "server answered 503: busy".
  co_return std::unexpected(ApiError::http_status(
      static_cast<std::uint16_t>(status), platform::text::lossy_prefix(body, kErrorBodyChars)));
}

// Puts the start of the answer beside the parse error, so a log shows what arrived in place of the
// record.
ApiError ApiClient::unreadable_answer(const platform::json::Error& error, std::string_view body) {
  return ApiError::unexpected(
      fmt::format("{}: {}", error.text(), platform::text::lossy_prefix(body, kAnswerExcerptChars)));
}

ApiError ApiClient::body_error(http::HttpError error) {
  // An oversized body came over a working connection, so calling it a network failure would
  // mislead.
  if (error.kind() == http::HttpError::Kind::too_large) return ApiError::unexpected(error.text());
  return ApiError::network(std::move(error));
}

// An empty optional removes the token, after which authorize adds no header. Requests already
// authorized keep their own copy of the old one.
void ApiClient::set_token(std::optional<std::string> token) {
  std::unique_lock lock(token_mutex_);
  token_ = std::move(token);
}

// Holds only for the moment of the call, since another thread may replace the token right after.
bool ApiClient::has_token() const {
  std::shared_lock lock(token_mutex_);
  return token_.has_value();
}

}  // namespace dira::core
