#include "adapters/prusalink.hpp"

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

namespace {

constexpr std::string_view kStatusPath = "/api/v1/status";

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

PrusaDiraReading read_prusalink_status(const nlohmann::json& body) {
  PrusaDiraReading reading;
  const nlohmann::json* job = member(body, "job");
  const nlohmann::json* printer = member(body, "printer");

  if (const auto* id = job ? member(*job, "id") : nullptr)
    reading.job_id = non_negative_integer(*id);
  std::string state = "IDLE";
  if (const auto* text = printer ? member(*printer, "state") : nullptr; text && text->is_string()) {
    state = text->get<std::string>();
  }
  std::optional<double> progress;
  if (const auto* value = job ? member(*job, "progress") : nullptr; value && value->is_number()) {
    progress = std::clamp(value->get<double>() / 100.0, 0.0, 1.0);
  }
  std::optional<std::uint64_t> time_left;
  if (const auto* value = job ? member(*job, "time_remaining") : nullptr) {
    time_left = non_negative_integer(*value);
  }

  PrinterStatus& status = reading.status;
  status.state = PrinterState::Idle;
  if (state == "PRINTING" || state == "PAUSED" || state == "ATTENTION") {
    status.state = state == "PRINTING" ? PrinterState::Printing : PrinterState::Paused;
    status.progress = progress;
    status.time_left = time_left;
    if (state == "ATTENTION") status.message = "The printer needs you (check its screen)";
  } else if (state == "FINISHED") {
    status.state = PrinterState::Finished;
    status.outcome = PrintOutcome::Finished;
    status.progress = progress;
  } else if (state == "ERROR") {
    status.state = PrinterState::Error;
    status.outcome = PrintOutcome::Error;
  } else if (state == "STOPPED") {
    status.outcome = PrintOutcome::Stopped;
  }
  return reading;
}

std::optional<std::string> digest_challenge(const http::Response& response) {
  for (const auto value : response.headers().get_all("www-authenticate")) {
    if (!platform::text::is_visible_ascii(value)) continue;
    if (platform::text::iequals_ascii(value.substr(0, 6), "digest")) return std::string(value);
  }
  return std::nullopt;
}

PrusaDiraAdapter::PrusaDiraAdapter(AdapterSettings settings, std::shared_ptr<http::HttpClient> http)
    : base_(std::move(settings.base_url)),
      username_(settings.username.value_or("maker")),
      api_key_(std::move(settings.api_key)),
      password_(std::move(settings.password)),
      http_(std::move(http)) {}

std::optional<std::uint64_t> PrusaDiraAdapter::job_id() const {
  std::lock_guard lock(job_id_mutex_);
  return job_id_;
}

http::Request PrusaDiraAdapter::build_prusalink_request(
    const std::string& method, const std::string& path,
    const std::optional<std::string>& authorization, const ExtraHeaders& headers,
    const std::optional<std::filesystem::path>& file) const {
  http::Request request(method, base_ + path);
  if (api_key_) add_api_key(request, *api_key_);
  if (authorization) request.sensitive_header("Authorization", *authorization);
  for (const auto& [name, value] : headers) request.header(name, value);
  if (file) {
    request.file_body(*file, "application/octet-stream");
  } else {
    request.timeout(kPrinterRequestTimeout);
  }
  return request;
}

Task<std::expected<std::string, AdapterError>> PrusaDiraAdapter::digest_authorization(
    std::string challenge, std::string method, std::string path,
    std::optional<std::filesystem::path> file) {
  if (!password_) co_return std::unexpected(AdapterError::auth());
  namespace digest = platform::digest;
  const digest::Login login{.username = username_, .password = *password_};
  digest::RequestLine line{.method = method, .uri = path};
  if (file) line.body = *file;
  auto answer = [&] { return digest_.answer(challenge, login, line); };
  std::expected<std::string, digest::Error> header =
      std::unexpected(digest::Error(digest::Error::Kind::unanswerable, {}));
  if (file) {
    // "auth-int" hashes the whole job file, which is disk work for the blocking pool.
    header = co_await platform::run_blocking(answer);
  } else {
    header = answer();
  }
  if (header) co_return std::move(*header);
  switch (header.error().kind()) {
    case digest::Error::Kind::unanswerable:
      co_return std::unexpected(AdapterError::auth());
    case digest::Error::Kind::body:
      co_return std::unexpected(file_error(header.error().text()));
    case digest::Error::Kind::random:
      break;
  }
  co_return std::unexpected(AdapterError::other(header.error().text()));
}

Task<std::expected<http::Response, AdapterError>> PrusaDiraAdapter::send_once(
    http::Request request) {
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  co_return std::move(*response);
}

// g++ 12 inlines Asio's coroutine-frame allocator into the start of this coroutine and then
// takes the frame's release for a mismatched one; both are Asio's own allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::expected<http::Response, AdapterError>> PrusaDiraAdapter::prusalink_request(
    std::string method, std::string path, ExtraHeaders headers,
    std::optional<std::filesystem::path> file) {
  std::optional<std::string> authorization;

  // Uploads ask for a challenge with a small request first, so that a big file is not sent
  // once only to be refused for want of an answer.
  if (file && !api_key_) {
    auto probe = co_await send_once(
        build_prusalink_request("GET", std::string(kStatusPath), std::nullopt, {}, std::nullopt));
    if (!probe) co_return std::unexpected(probe.error());
    auto challenge = digest_challenge(*probe);
    if (challenge) {
      auto answered = co_await digest_authorization(std::move(*challenge), method, path, file);
      if (!answered) co_return std::unexpected(answered.error());
      authorization = std::move(*answered);
    }
  }

  std::optional<std::string> challenge;
  {
    // The refused answer ends with this block, which frees its connection before the retry.
    auto response =
        co_await send_once(build_prusalink_request(method, path, authorization, headers, file));
    if (!response || response->status() != 401 || api_key_) co_return response;
    challenge = digest_challenge(*response);
  }
  if (!challenge) co_return std::unexpected(AdapterError::auth());
  auto answered = co_await digest_authorization(std::move(*challenge), method, path, file);
  if (!answered) co_return std::unexpected(answered.error());

  auto retried =
      co_await send_once(build_prusalink_request(method, path, *answered, headers, file));
  if (retried && retried->status() == 401) co_return std::unexpected(AdapterError::auth());
  co_return retried;
}
#pragma GCC diagnostic pop

Task<std::expected<PrinterStatus, AdapterError>> PrusaDiraAdapter::status() {
  auto response = co_await prusalink_request("GET", std::string(kStatusPath), {}, std::nullopt);
  if (!response) co_return std::unexpected(response.error());
  auto checked = co_await check_prusalink_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  auto body = co_await checked->bytes();
  if (!body) co_return std::unexpected(send_error(body.error()));
  const auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) {
    co_return std::unexpected(
        AdapterError::other("error decoding response body: the answer is not JSON"));
  }
  auto reading = read_prusalink_status(parsed);
  if (reading.job_id) {
    std::lock_guard lock(job_id_mutex_);
    job_id_ = reading.job_id;
  }
  co_return std::move(reading.status);
}

Task<std::expected<bool, AdapterError>> PrusaDiraAdapter::send(std::filesystem::path file,
                                                               std::string file_name) {
  // Built one by one: g++ 12 cannot take a braced list as a coroutine's argument.
  ExtraHeaders headers;
  headers.emplace_back("Print-After-Upload", "?1");
  headers.emplace_back("Overwrite", "?1");
  auto response = co_await prusalink_request(
      "PUT", "/api/v1/files/usb/" + platform::percent_encode_component(file_name),
      std::move(headers), std::move(file));
  if (!response) co_return std::unexpected(response.error());
  auto checked = co_await check_prusalink_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  co_return true;
}

Task<std::expected<void, AdapterError>> PrusaDiraAdapter::cancel() {
  auto id = job_id();
  if (!id) {
    auto status = co_await this->status();
    if (!status) co_return std::unexpected(status.error());
    id = job_id();
  }
  if (!id) co_return std::unexpected(AdapterError::http("no print to cancel"));
  auto response =
      co_await prusalink_request("DELETE", fmt::format("/api/v1/job/{}", *id), {}, std::nullopt);
  if (!response) co_return std::unexpected(response.error());
  auto checked = co_await check_prusalink_response(std::move(*response));
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::expected<void, AdapterError>();
}

}  // namespace dira::core
