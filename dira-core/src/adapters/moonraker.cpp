/*
 * Reads Klipper's state through Moonraker and starts or cancels prints there. One object query
 * serves both the status and the checks before an upload: its JSON is turned into a PrinterStatus,
 * and the same answer tells whether Klipper can take a print. An upload follows only when Klipper
 * is ready and neither printing nor paused, and counts as a started print only if the answer says
 * so. JSON members are read leniently, so a missing or mistyped one falls back to a default.
 */
#include "dira-core/src/adapters/moonraker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

namespace dira::core {

namespace {

using nlohmann::json;

std::optional<std::string> text_member(const json* object, std::string_view key) {
  const json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Treats an empty string like a missing member, so an empty file name or message is not passed on
// as if it said something.
std::optional<std::string> non_empty_text(const json* object, std::string_view key) {
  auto value = text_member(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Integers are accepted as well as fractions; a number written as a string counts as absent.
std::optional<double> number_member(const json* object, std::string_view key) {
  const json* value = json_member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::uint64_t> time_left(std::optional<double> progress, double duration) {
  if (!progress || !(*progress > 0.01) || !(duration > 0)) return std::nullopt;
  const double left = duration / *progress - duration;
  // Klipper's figures are whatever the host says; a left time that is not a number or is too big
  // for the field must not turn into an undefined conversion.
  if (!(left > 0)) return 0;
  // This literal has no exact double and rounds up to 2^64, one past the largest field value. The
  // comparison must therefore be >=, since converting 2^64 itself would already be undefined.
  constexpr double kMax = 18446744073709551615.0;
  if (left >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(left);
}

bool truly(const json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The pointer leads into `answer`, so the answer must outlive it. If "result" is missing, the
// outer lookup is given a null object and the callers get null in turn.
const json* objects_of(const json& answer) {
  return json_member(json_member(&answer, "result"), "status");
}

}  // namespace

PrinterStatus moonraker_status(const json& answer) {
  const json* objects = objects_of(answer);
  const json* webhooks = json_member(objects, "webhooks");
  const json* print_stats = json_member(objects, "print_stats");
  const json* sdcard = json_member(objects, "virtual_sdcard");

  // Klipper's own state is judged before the print's, so print_stats is not consulted while the
  // host is starting, shut down or in error. A missing state counts as ready.
  const std::string host = text_member(webhooks, "state").value_or("ready");
  if (host == "startup") return PrinterStatus::offline("Klipper is starting");
  if (host == "shutdown" || host == "error") {
    return PrinterStatus{.state = PrinterState::Error,
                         .message = text_member(webhooks, "state_message")};
  }

  PrinterStatus status{.state = PrinterState::Idle,
                       .job_name = non_empty_text(print_stats, "filename"),
                       .message = non_empty_text(print_stats, "message")};
  // "standby", a missing state and any word not matched below leave the status Idle with no
  // outcome.
  const std::string print = text_member(print_stats, "state").value_or("standby");
  // Klipper's figure is passed on as a share of the print, which cannot leave 0 to 1 whatever
  // the host says.
  std::optional<double> progress = number_member(sdcard, "progress");
  if (progress) progress = std::clamp(*progress, 0.0, 1.0);
  const double duration = number_member(print_stats, "print_duration").value_or(0);
  if (print == "printing" || print == "paused") {
    status.state = print == "printing" ? PrinterState::Printing : PrinterState::Paused;
    status.progress = progress;
    // Uses the clamped progress, so a reported 1.2 counts as 1 and the time left comes out as 0
    // rather than negative.
    status.time_left = time_left(progress, duration);
  } else if (print == "complete") {
    status.state = PrinterState::Finished;
    status.outcome = PrintOutcome::Finished;
    status.progress = progress;
  } else if (print == "error") {
    status.state = PrinterState::Error;
    status.outcome = PrintOutcome::Error;
  } else if (print == "cancelled") {
    // The state stays Idle, since the printer is free again; only the outcome tells that the last
    // print was stopped.
    status.outcome = PrintOutcome::Stopped;
  }
  return status;
}

// Uses the same default as moonraker_status, so an answer without a webhooks state counts as ready
// in both.
std::optional<AdapterError> klippy_not_ready(const json& answer) {
  const json* webhooks = json_member(objects_of(answer), "webhooks");
  const std::string host = text_member(webhooks, "state").value_or("ready");
  // An empty message is dropped so that the error text does not end in a bare colon.
  const std::optional<std::string> message = non_empty_text(webhooks, "state_message");
  const auto with_message = [&](std::string_view what) {
    return AdapterError::other(message ? fmt::format("{}: {}", what, *message) : std::string(what));
  };
  if (host == "startup") return AdapterError::other("Klipper is starting");
  if (host == "shutdown") return with_message("Klipper is shut down");
  if (host == "error") return with_message("Klipper reports an error");
  return std::nullopt;
}

http::Request MoonrakerAdapter::with_key(http::Request request) const {
  // Without a stored key the request goes out unchanged.
  if (api_key_) add_api_key(request, *api_key_);
  return request;
}

Task<std::expected<json, AdapterError>> MoonrakerAdapter::query() {
  // The three objects named here are the ones moonraker_status reads; one left out of the query
  // would silently read as absent.
  auto request = with_key(
      printer_request("GET", base_ + "/printer/objects/query?print_stats&virtual_sdcard&webhooks"));
  request.timeout(kPrinterRequestTimeout);
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  co_return co_await read_moonraker_response(std::move(*response));
}

Task<std::expected<PrinterStatus, AdapterError>> MoonrakerAdapter::status() {
  auto answer = co_await query();
  if (!answer) co_return std::unexpected(answer.error());
  co_return moonraker_status(*answer);
}

Task<std::expected<bool, AdapterError>> MoonrakerAdapter::send(std::filesystem::path file,
                                                               std::string file_name) {
  auto objects = co_await query();
  // Nothing of the file has gone out yet, whatever went wrong with the question.
  if (!objects) co_return std::unexpected(AdapterError(objects.error()).mark_before_upload());
  // Moonraker would take the file from a Klipper that cannot print it, and only say that the
  // print did not start; the reason is Klipper's state, so that is what the user reads.
  if (auto not_ready = klippy_not_ready(*objects)) co_return std::unexpected(*not_ready);
  const PrinterStatus now = moonraker_status(*objects);
  // A paused print still occupies the printer, so it blocks an upload too. Idle, Finished and a
  // print that ended in error let it go ahead.
  if (now.state == PrinterState::Printing || now.state == PrinterState::Paused) {
    co_return std::unexpected(AdapterError::busy());
  }

  auto request = with_key(printer_request("POST", base_ + "/server/files/upload"));
  // The upload gets a stall limit instead of the fixed timeout of the short requests, as its
  // length depends on the file.
  request.stall_limit(upload_stall_limit_);
  // The "print" field asks Moonraker to start the file once it is stored; without it the upload
  // would only save the file.
  request.multipart({http::TextPart{.name = "root", .value = "gcodes"},
                     http::TextPart{.name = "print", .value = "true"},
                     file_part(std::move(file), std::move(file_name))});
  auto response = co_await http_->send(std::move(request));
  // Goes through upload_error rather than send_error, and without the before-upload mark, because
  // part of the file may already have gone out by now.
  if (!response) co_return std::unexpected(upload_error(response.error()));
  auto answer = co_await read_moonraker_response(std::move(*response));
  if (!answer) co_return std::unexpected(answer.error());

  // Moonraker wraps most answers in "result" but not the upload's; take either form.
  const json* outcome = &*answer;
  // `outcome` points into `answer`, which therefore has to stay alive until both flags are read.
  if (const json* result = json_member(outcome, "result")) outcome = result;
  // Moonraker takes the file even when it cannot start it (another print got in first), and
  // then says so only here.
  if (truly(json_member(outcome, "print_started")) || truly(json_member(outcome, "print_queued"))) {
    co_return true;
  }
  // Reached when neither flag is a JSON true, which includes flags that are missing or not
  // boolean. The file has been uploaded by then, but no print is reported.
  co_return std::unexpected(AdapterError::busy());
}

Task<std::expected<void, AdapterError>> MoonrakerAdapter::cancel() {
  auto request = with_key(printer_request("POST", base_ + "/printer/print/cancel"));
  request.timeout(kPrinterRequestTimeout);
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  // The body is read only to find an error in it; its content is otherwise dropped.
  auto answer = co_await read_moonraker_response(std::move(*response));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, AdapterError>{};
}

}  // namespace dira::core
