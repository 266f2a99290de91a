/*
 * Turns status, send and cancel calls into HTTP requests to a printer, and the printer's answers
 * into statuses or errors. The requests go through prusalink_request, which uses the API key or
 * works out an HTTP Digest answer and passes each built request to send_once. Between calls the
 * adapter keeps the job id that status read, which cancel needs for its path. The storage that
 * send learnt is kept too, in an object that several adapters may share. The id and the storage
 * map each have a mutex, held only for the read or write and not across a co_await.
 */
#include "dira-core/src/adapters/prusalink.hpp"

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

namespace {

constexpr std::string_view kStatusPath = "/api/v1/status";
constexpr std::string_view kStoragePath = "/api/v1/storage";

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

PrusaDiraReading read_prusalink_status(const nlohmann::json& body) {
  PrusaDiraReading reading;
  const nlohmann::json* job = json_member(&body, "job");
  const nlohmann::json* printer = json_member(&body, "printer");

  if (const auto* id = json_member(job, "id")) reading.job_id = non_negative_integer(*id);
  // An answer without a printer state, or with one that is not text, keeps this default and so
  // reads as idle.
  std::string state = "IDLE";
  if (const auto* text = json_member(printer, "state"); text && text->is_string()) {
    state = text->get<std::string>();
  }
  std::optional<double> progress;
  if (const auto* value = json_member(job, "progress"); value && value->is_number()) {
    // The printer counts in percent and PrinterStatus in fractions: 42 becomes 0.42, and 130 is
    // held at 1.0.
    progress = std::clamp(value->get<double>() / 100.0, 0.0, 1.0);
  }
  std::optional<std::uint64_t> time_left;
  if (const auto* value = json_member(job, "time_remaining")) {
    time_left = non_negative_integer(*value);
  }

  PrinterStatus& status = reading.status;
  // Idle is set before the chain, so a state text that no branch names stays idle, with no
  // outcome, progress or time left.
  status.state = PrinterState::Idle;
  if (state == "PRINTING" || state == "PAUSED" || state == "ATTENTION") {
    // In these three states the job is still on the printer, so its progress and time left are
    // passed on. "ATTENTION" counts as paused and differs from "PAUSED" only by its message.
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
    // The state stays Idle from above; only the outcome tells a stopped print from a printer that
    // has nothing to do.
    status.outcome = PrintOutcome::Stopped;
  }
  return reading;
}

// A response can carry several of these headers, for example one for Basic and one for Digest, so
// each value is looked at until one fits.
std::optional<std::string> digest_challenge(const http::Response& response) {
  for (const auto value : response.headers().get_all("www-authenticate")) {
    if (!platform::text::is_visible_ascii(value)) continue;
    // Scheme names ignore case, so "DIGEST realm=..." matches as well. A value shorter than six
    // characters gives a shorter piece and simply fails to match.
    if (platform::text::iequals_ascii(value.substr(0, 6), "digest")) return std::string(value);
  }
  return std::nullopt;
}

// Returns a copy made under the lock, so the caller can keep using it while another adapter calls
// learn for the same printer.
std::string PrusaDiraStorages::storage_for(const std::string& base_url) const {
  std::lock_guard lock(mutex_);
  const auto it = learnt_.find(base_url);
  return it == learnt_.end() ? std::string(kFirstStorage) : it->second;
}

void PrusaDiraStorages::learn(const std::string& base_url, std::string storage) {
  std::lock_guard lock(mutex_);
  learnt_[base_url] = std::move(storage);
}

// Walks the list in the printer's order and returns the first entry that passes every test, so the
// order decides between several usable storages.
std::optional<std::string> writable_storage(const nlohmann::json& answer,
                                            std::string_view refused) {
  const nlohmann::json* list = json_member(&answer, "storage_list");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& storage : *list) {
    const nlohmann::json* path = json_member(&storage, "path");
    if (!path || !path->is_string()) continue;
    // The view points into the JSON text and is trimmed in place, so "/local/" becomes "local".
    // The copy is made only on return, while `answer` is still alive.
    std::string_view name = path->get_ref<const std::string&>();
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);
    // A path of "/" is empty after trimming, and "/local/jobs" still holds a slash; both are
    // passed over, because upload_to uses the name as one path segment.
    if (name.empty() || name == refused || name.find('/') != std::string_view::npos) continue;
    const nlohmann::json* available = json_member(&storage, "available");
    const nlohmann::json* read_only = json_member(&storage, "read_only");
    // Only a clear `false` here, or a clear `true` for read_only below, rules a storage out. A
    // missing flag, or one that is not a boolean, leaves it in the running.
    if (available && available->is_boolean() && !available->get<bool>()) continue;
    if (read_only && read_only->is_boolean() && read_only->get<bool>()) continue;
    return std::string(name);
  }
  return std::nullopt;
}

// The ending is compared in lower case, so "Part.GCODE" counts as G-code, while "part.bgcode" does
// not end in ".gcode" and gets the general type.
std::string upload_content_type(std::string_view file_name) {
  if (platform::text::ascii_lower(file_name).ends_with(".gcode")) return "text/x.gcode";
  return "application/octet-stream";
}

// The user name, "maker" when none is set, is used only for Digest. A null `storages` is replaced
// by a private object, so send can use the pointer without a check.
PrusaDiraAdapter::PrusaDiraAdapter(AdapterSettings settings, std::shared_ptr<http::HttpClient> http,
                                   std::shared_ptr<PrusaDiraStorages> storages,
                                   Duration upload_stall_limit)
    : base_(std::move(settings.base_url)),
      username_(settings.username.value_or("maker")),
      api_key_(std::move(settings.api_key)),
      password_(std::move(settings.password)),
      http_(std::move(http)),
      storages_(storages ? std::move(storages) : std::make_shared<PrusaDiraStorages>()),
      upload_stall_limit_(upload_stall_limit) {}

std::optional<std::uint64_t> PrusaDiraAdapter::job_id() const {
  std::lock_guard lock(job_id_mutex_);
  return job_id_;
}

http::Request PrusaDiraAdapter::build_prusalink_request(
    const std::string& method, const std::string& path,
    const std::optional<std::string>& authorization, const ExtraHeaders& headers,
    const std::optional<Upload>& upload) const {
  http::Request request = printer_request(method, base_ + path);
  if (api_key_) add_api_key(request, *api_key_);
  if (authorization) request.sensitive_header("Authorization", *authorization);
  for (const auto& [name, value] : headers) request.header(name, value);
  // A big job file may take long at a healthy pace, so an upload is limited by how long it may
  // stall; other requests get a fixed timeout.
  if (upload) {
    request.file_body(upload->file, upload->content_type);
    request.stall_limit(upload_stall_limit_);
  } else {
    request.timeout(kPrinterRequestTimeout);
  }
  return request;
}

// The arguments are taken by value so that they live in the coroutine's frame. The lambda below
// refers to them and to the locals while it runs on another thread, and the frame outlasts that
// wait.
Task<std::expected<std::string, AdapterError>> PrusaDiraAdapter::digest_authorization(
    std::string challenge, std::string method, std::string path,
    std::optional<std::filesystem::path> file) {
  if (!password_) co_return std::unexpected(AdapterError::auth());
  namespace digest = platform::digest;
  const digest::Login login{.username = username_, .password = *password_};
  digest::RequestLine line{.method = method, .uri = path};
  if (file) line.body = *file;
  auto answer = [&] { return digest_.answer(challenge, login, line); };
  // This first value is only a placeholder; both branches below replace it.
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
    case digest::Error::Kind::unsupported:
      // The password may well be right; asking for it again would not help.
      co_return std::unexpected(AdapterError::other(fmt::format(
          "the printer asks for {}, which Tillerform Dira doesn't speak", header.error().text())));
    case digest::Error::Kind::body:
      co_return std::unexpected(file_error(header.error().text()));
    // A failure to get random data is neither the login's fault nor the file's, so it leaves the
    // switch and is reported with its own text.
    case digest::Error::Kind::random:
      break;
  }
  co_return std::unexpected(AdapterError::other(header.error().text()));
}

// Only a request that got no answer is an error here. Statuses such as 401 or 404 come back as
// responses for the caller to judge.
Task<std::expected<http::Response, AdapterError>> PrusaDiraAdapter::send_once(http::Request request,
                                                                              bool upload) {
  auto response = co_await http_->send(std::move(request));
  if (!response) {
    co_return std::unexpected(upload ? upload_error(response.error())
                                     : send_error(response.error()));
  }
  co_return std::move(*response);
}

// With an API key exactly one request goes out. With Digest, a plain request takes up to two, one
// to be challenged and one with the answer, and an upload up to three, counting the small request
// before it.
Task<std::expected<http::Response, AdapterError>> PrusaDiraAdapter::prusalink_request(
    std::string method, std::string path, ExtraHeaders headers, std::optional<Upload> upload) {
  std::optional<std::string> authorization;
  std::optional<std::filesystem::path> file;
  if (upload) file = upload->file;

  // Uploads ask for a challenge with a small request first, so that a big file is not sent
  // once only to be refused for want of an answer.
  if (upload && !api_key_) {
    auto probe = co_await send_once(
        build_prusalink_request("GET", std::string(kStatusPath), std::nullopt, {}, std::nullopt));
    // Only the small request has been tried at this point, so the error is marked to say that none
    // of the file has gone out.
    if (!probe) co_return std::unexpected(AdapterError(probe.error()).mark_before_upload());
    auto challenge = digest_challenge(*probe);
    if (challenge) {
      // The answer is worked out for the upload's own method and path, not for those of the small
      // GET, because Digest binds it to both.
      auto answered = co_await digest_authorization(std::move(*challenge), method, path, file);
      if (!answered) co_return std::unexpected(answered.error());
      authorization = std::move(*answered);
    }
  }

  std::optional<std::string> challenge;
  {
    // The refused answer ends with this block, which frees its connection before the retry.
    auto response = co_await send_once(
        build_prusalink_request(method, path, authorization, headers, upload), upload.has_value());
    // Transport errors, every status but 401, and with an API key even a 401 are handed back as
    // they are; the callers check the status.
    if (!response || response->status() != 401 || api_key_) co_return response;
    challenge = digest_challenge(*response);
  }
  if (!challenge) co_return std::unexpected(AdapterError::auth());
  auto answered = co_await digest_authorization(std::move(*challenge), method, path, file);
  if (!answered) co_return std::unexpected(answered.error());

  // There is one retry only. A second 401 to a freshly answered challenge means the login is
  // refused, so it becomes `Auth` instead of another round.
  auto retried = co_await send_once(
      build_prusalink_request(method, path, *answered, headers, upload), upload.has_value());
  if (retried && retried->status() == 401) co_return std::unexpected(AdapterError::auth());
  co_return retried;
}

Task<std::expected<PrinterStatus, AdapterError>> PrusaDiraAdapter::status() {
  DIRA_CO_TRY(auto response,
              co_await prusalink_request("GET", std::string(kStatusPath), {}, std::nullopt));
  DIRA_CO_TRY(auto checked, co_await check_prusalink_response(std::move(response)));
  DIRA_CO_TRY(const nlohmann::json parsed, co_await read_printer_json(checked));
  auto reading = read_prusalink_status(parsed);
  // An answer that names no job leaves the earlier id in place, so job_id can tell of a job from
  // an older status.
  if (reading.job_id) {
    std::lock_guard lock(job_id_mutex_);
    job_id_ = reading.job_id;
  }
  co_return std::move(reading.status);
}

Task<std::expected<http::Response, AdapterError>> PrusaDiraAdapter::upload_to(
    std::string storage, const std::filesystem::path& file, const std::string& file_name) {
  // Built one by one: g++ 12 cannot take a braced list as a coroutine's argument.
  ExtraHeaders headers;
  // "?1" is how HTTP structured fields write the boolean true.
  headers.emplace_back("Print-After-Upload", "?1");
  headers.emplace_back("Overwrite", "?1");
  // The storage and the file name are encoded separately, so a slash inside a name does not start
  // a new path segment.
  std::string path = fmt::format("/api/v1/files/{}/{}", platform::percent_encode_component(storage),
                                 platform::percent_encode_component(file_name));
  std::optional<Upload> upload(std::in_place, file, upload_content_type(file_name));
  co_return co_await prusalink_request("PUT", std::move(path), std::move(headers),
                                       std::move(upload));
}

// Each failure on the way gives nothing instead of an error, so send goes on to report the 404 it
// already has.
Task<std::optional<std::string>> PrusaDiraAdapter::other_storage(std::string refused) {
  auto response = co_await prusalink_request("GET", std::string(kStoragePath), {}, std::nullopt);
  if (!response || response->status() != 200) co_return std::nullopt;
  auto answer = co_await read_printer_json(*response);
  if (!answer) co_return std::nullopt;
  co_return writable_storage(*answer, refused);
}

Task<std::expected<bool, AdapterError>> PrusaDiraAdapter::send(std::filesystem::path file,
                                                               std::string file_name) {
  const std::string storage = storages_->storage_for(base_);
  auto response = co_await upload_to(storage, file, file_name);
  if (!response) co_return std::unexpected(response.error());
  // A storage the printer does not have is "not found"; the printer names the ones it has.
  if (response->status() == 404) {
    if (auto other = co_await other_storage(storage)) {
      // Learnt before the second upload, so later sends go straight to this storage even if that
      // upload fails. There is no third try: another 404 goes to the check below.
      storages_->learn(base_, *other);
      response = co_await upload_to(*other, file, file_name);
      if (!response) co_return std::unexpected(response.error());
    }
  }
  auto checked = co_await check_prusalink_response(std::move(*response));
  if (!checked) {
    // A PrusaDira in error answers a print with a conflict too; only a printing one is busy.
    if (checked.error().kind() == AdapterError::Kind::Busy) {
      co_return std::unexpected(co_await refusal_by_status(*this));
    }
    co_return std::unexpected(checked.error());
  }
  co_return true;
}

Task<std::expected<void, AdapterError>> PrusaDiraAdapter::cancel() {
  auto id = job_id();
  if (!id) {
    // Called for its side effect, as status stores the job id; the status itself is dropped, and a
    // failure ends the cancel.
    DIRA_CO_TRY_VOID(co_await this->status());
    id = job_id();
  }
  // A printer that names no job even now has nothing to delete, so no DELETE is sent.
  if (!id) co_return std::unexpected(AdapterError::http("no print to cancel"));
  DIRA_CO_TRY(auto response, co_await prusalink_request(
                                 "DELETE", fmt::format("/api/v1/job/{}", *id), {}, std::nullopt));
  DIRA_CO_TRY_VOID(co_await check_prusalink_response(std::move(response)));
  co_return std::expected<void, AdapterError>();
}

}  // namespace dira::core
