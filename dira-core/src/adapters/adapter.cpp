/*
 * Turns the outcome of an HTTP exchange with a printer into one set of `AdapterError` values and
 * supplies the pieces the exchange is built from. A call starts with the base URL and a request;
 * if sending fails, the transport error is classified, and if an answer comes, it is sorted by
 * status code before its body is trusted as a result. Error bodies are read only in part, to be
 * quoted in the error text. When a printer refuses a print, its own status is turned into the
 * reason. Nothing here keeps state between calls, and failures come back as values.
 */
#include "dira-core/src/adapters/adapter.hpp"

#include <fmt/format.h>

#include "platform/async/select.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {

namespace {

constexpr std::size_t kBodyChars = 200;
// 200 characters take at most 800 bytes; an error body is never worth reading further.
constexpr std::size_t kBodyBytes = 64 * 1024;

// The start of an error answer's body as text; a body that cannot be read counts as empty.
Task<std::string> body_start(http::Response& response) {
  std::string body;
  for (;;) {
    auto event = co_await response.next_chunk();
    if (std::holds_alternative<http::HttpError>(event)) co_return std::string();
    auto* chunk = std::get_if<std::string>(&event);
    // An event that is neither an error nor text ends the body.
    if (!chunk) break;
    body += *chunk;
    // The limit is checked after the chunk is added, so the result can exceed it by part of one
    // chunk; the callers shorten what they show.
    if (body.size() >= kBodyBytes) break;
  }
  co_return body;
}

// `response` is taken by value so that it lives in the coroutine while the body is read. `printer`
// is only a view and must outlive the task; both callers pass string literals.
Task<std::expected<http::Response, AdapterError>> check_response(http::Response response,
                                                                 std::string_view printer,
                                                                 bool conflict_is_busy) {
  const int status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  if (status == 401 || status == 403) co_return std::unexpected(AdapterError::auth());
  // With `conflict_is_busy` false, a 409 falls through and is reported like any other status, with
  // its body.
  if (status == 409 && conflict_is_busy) co_return std::unexpected(AdapterError::busy());
  const auto body = co_await body_start(response);
  co_return std::unexpected(AdapterError::http(fmt::format(
      "{} answered {}: {}", printer, status, platform::text::lossy_prefix(body, kBodyChars))));
}

}  // namespace

PrinterStatus PrinterStatus::offline(std::string message) {
  PrinterStatus status;
  status.state = PrinterState::Offline;
  status.message = std::move(message);
  return status;
}

std::string AdapterError::text() const {
  // There is no default case, so a compiler can warn when a new kind is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (kind_) {
    case Kind::Unreachable:
      return fmt::format("can't reach the printer: {}", detail_);
    case Kind::Auth:
      return "the printer refused the password or API key";
    case Kind::Busy:
      return "the printer is busy";
    case Kind::Http:
    case Kind::Other:
    case Kind::Cancelled:
      return detail_;
  }
  return detail_;
}

const nlohmann::json* json_member(const nlohmann::json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  // The pointer refers into `object`, so it is valid only while that document lives and the member
  // stays in place.
  return it == object->end() ? nullptr : &*it;
}

std::string printer_base_url(const PrinterConfig& config, std::uint16_t default_port) {
  std::string host = config.host.value_or("127.0.0.1");
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  const std::uint16_t port = config.port.value_or(default_port);
  if (port == 80) return fmt::format("http://{}", host);
  return fmt::format("http://{}:{}", host, port);
}

http::Request printer_request(std::string method, std::string url) {
  http::Request request(std::move(method), std::move(url));
  request.redirects(http::Redirects::same_origin);
  return request;
}

http::Request& add_api_key(http::Request& request, const std::string& key) {
  return request.sensitive_header("X-Api-Key", key);
}

AdapterError send_error(const http::HttpError& error) {
  // A connection that broke before the answer is as good as a printer that could not be
  // reached; the client's own words for it ("Recv failure: ...") tell a user nothing more.
  if (error.is_connect() || error.is_timeout() || error.kind() == http::HttpError::Kind::reset) {
    return AdapterError::unreachable(error.text());
  }
  // The printer was reached but stopped taking or giving anything; its being off the network
  // would be the wrong thing to tell.
  if (error.kind() == http::HttpError::Kind::stalled) {
    return AdapterError::other(fmt::format("the printer stopped answering: {}", error.text()));
  }
  return AdapterError::other(error.text());
}

AdapterError upload_error(const http::HttpError& error) {
  AdapterError failed = send_error(error);
  // A reset is unreachable too but stays unmarked, because part of the file may already have been
  // sent.
  if (error.is_connect() || error.is_timeout()) failed.mark_before_upload();
  return failed;
}

Task<std::expected<nlohmann::json, AdapterError>> read_printer_json(http::Response& response) {
  auto body = co_await response.bytes(kPrinterAnswerLimit);
  if (!body) co_return std::unexpected(send_error(body.error()));
  // The `false` turns off exceptions: bad JSON yields a discarded value, which is checked next.
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) {
    co_return std::unexpected(
        AdapterError::other("error decoding response body: the answer is not JSON"));
  }
  co_return parsed;
}

AdapterError not_ready_error(const PrinterStatus& status) {
  switch (status.state) {
    case PrinterState::Error:
      return AdapterError::other(
          status.message ? fmt::format("the printer reports an error: {}", *status.message)
                         : std::string("the printer reports an error"));
    case PrinterState::Offline:
      return AdapterError::other(status.message
                                     ? fmt::format("the printer isn't ready: {}", *status.message)
                                     : std::string("the printer is offline"));
    case PrinterState::NeedsApproval:
      return AdapterError::other(status.message.value_or("the printer waits for approval"));
    case PrinterState::Printing:
    case PrinterState::Paused:
    case PrinterState::Idle:
    case PrinterState::Finished:
      break;
  }
  // Idle and Finished also end here: the printer refused, yet its status gives no better reason.
  return AdapterError::busy();
}

Task<AdapterError> refusal_by_status(PrinterAdapter& adapter) {
  auto status = co_await adapter.status();
  // A failed status call does not replace the refusal with its own error.
  if (!status) co_return AdapterError::busy();
  co_return not_ready_error(*status);
}

AdapterError file_error(std::string io_error_text) {
  return AdapterError::other(std::move(io_error_text));
}

http::FilePart file_part(std::filesystem::path file, std::string file_name) {
  return http::FilePart{.name = "file",
                        .path = std::move(file),
                        .file_name = std::move(file_name),
                        .content_type = "application/octet-stream"};
}

Task<std::optional<std::expected<PrinterStatus, AdapterError>>> status_with_limit(
    std::shared_ptr<PrinterAdapter> adapter, Duration limit) {
  // The coroutine holds its own `adapter` pointer, so the adapter outlives the status call.
  co_return co_await platform::with_timeout(adapter->status(), limit);
}

Task<std::expected<http::Response, AdapterError>> check_prusalink_response(
    http::Response response) {
  return check_response(std::move(response), "PrusaDira", true);
}

Task<std::expected<http::Response, AdapterError>> check_octoprint_response(
    http::Response response) {
  return check_response(std::move(response), "OctoPrint", true);
}

Task<std::expected<nlohmann::json, AdapterError>> read_moonraker_response(http::Response response) {
  const int status = response.status();
  if (status == 401 || status == 403) co_return std::unexpected(AdapterError::auth());
  if (status >= 200 && status <= 299) co_return co_await read_printer_json(response);
  // A 409 also comes this way, so Moonraker's own message is kept instead of a plain busy error.
  const auto body = co_await body_start(response);
  std::string shown = platform::text::lossy_prefix(body, kBodyChars);
  // Moonraker explains itself in {"error": {"message": "..."}}; that whole message is clearer
  // than the start of the raw body.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  // A body that is not JSON, or was cut at the read limit, parses to a discarded value, which is
  // no object, so `shown` keeps the raw start.
  if (parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) shown = message->get<std::string>();
    }
  }
  co_return std::unexpected(
      AdapterError::http(fmt::format("Moonraker answered {}: {}", status, shown)));
}

}  // namespace dira::core
