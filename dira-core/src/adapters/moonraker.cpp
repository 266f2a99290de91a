#include "adapters/moonraker.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace dira::core {

namespace {

using nlohmann::json;

// The member `key` of `object`, or null when `object` is not an object or lacks the member.
const json* member(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json* object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> non_empty_text(const json* object, std::string_view key) {
  auto value = text_member(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<double> number_member(const json* object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::uint64_t> time_left(std::optional<double> progress, double duration) {
  if (!progress || !(*progress > 0.01) || !(duration > 0)) return std::nullopt;
  const double left = duration / *progress - duration;
  // Klipper's figures are whatever the host says; a left time that is not a number or is too big
  // for the field must not turn into an undefined conversion.
  if (!(left > 0)) return 0;
  constexpr double kMax = 18446744073709551615.0;
  if (left >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(left);
}

bool truly(const json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

PrinterStatus moonraker_status(const json& answer) {
  const json* objects = member(member(&answer, "result"), "status");
  const json* webhooks = member(objects, "webhooks");
  const json* print_stats = member(objects, "print_stats");
  const json* sdcard = member(objects, "virtual_sdcard");

  const std::string host = text_member(webhooks, "state").value_or("ready");
  if (host == "startup") return PrinterStatus::offline("Klipper is starting");
  if (host == "shutdown" || host == "error") {
    return PrinterStatus{.state = PrinterState::Error,
                         .message = text_member(webhooks, "state_message")};
  }

  PrinterStatus status{.state = PrinterState::Idle,
                       .job_name = non_empty_text(print_stats, "filename"),
                       .message = non_empty_text(print_stats, "message")};
  const std::string print = text_member(print_stats, "state").value_or("standby");
  const std::optional<double> progress = number_member(sdcard, "progress");
  const double duration = number_member(print_stats, "print_duration").value_or(0);
  if (print == "printing" || print == "paused") {
    status.state = print == "printing" ? PrinterState::Printing : PrinterState::Paused;
    status.progress = progress;
    status.time_left = time_left(progress, duration);
  } else if (print == "complete") {
    status.state = PrinterState::Finished;
    status.outcome = PrintOutcome::Finished;
    status.progress = progress;
  } else if (print == "error") {
    status.state = PrinterState::Error;
    status.outcome = PrintOutcome::Error;
  } else if (print == "cancelled") {
    status.outcome = PrintOutcome::Stopped;
  }
  return status;
}

http::Request MoonrakerAdapter::with_key(http::Request request) const {
  if (api_key_) add_api_key(request, *api_key_);
  return request;
}

Task<std::expected<PrinterStatus, AdapterError>> MoonrakerAdapter::status() {
  auto request = with_key(
      http::Request::get(base_ + "/printer/objects/query?print_stats&virtual_sdcard&webhooks"));
  request.timeout(kPrinterRequestTimeout);
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  auto answer = co_await read_moonraker_response(std::move(*response));
  if (!answer) co_return std::unexpected(answer.error());
  co_return moonraker_status(*answer);
}

Task<std::expected<bool, AdapterError>> MoonrakerAdapter::send(std::filesystem::path file,
                                                               std::string file_name) {
  auto now = co_await status();
  if (!now) co_return std::unexpected(now.error());
  if (now->state == PrinterState::Printing || now->state == PrinterState::Paused) {
    co_return std::unexpected(AdapterError::busy());
  }

  auto request = with_key(http::Request::post(base_ + "/server/files/upload"));
  request.multipart({http::TextPart{.name = "root", .value = "gcodes"},
                     http::TextPart{.name = "print", .value = "true"},
                     file_part(std::move(file), std::move(file_name))});
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  auto answer = co_await read_moonraker_response(std::move(*response));
  if (!answer) co_return std::unexpected(answer.error());

  // Moonraker wraps most answers in "result" but not the upload's; take either form.
  const json* outcome = &*answer;
  if (const json* result = member(outcome, "result")) outcome = result;
  // Moonraker takes the file even when it cannot start it (another print got in first), and
  // then says so only here.
  if (truly(member(outcome, "print_started")) || truly(member(outcome, "print_queued"))) {
    co_return true;
  }
  co_return std::unexpected(AdapterError::busy());
}

Task<std::expected<void, AdapterError>> MoonrakerAdapter::cancel() {
  auto request = with_key(http::Request::post(base_ + "/printer/print/cancel"));
  request.timeout(kPrinterRequestTimeout);
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  auto answer = co_await read_moonraker_response(std::move(*response));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, AdapterError>{};
}

}  // namespace dira::core
