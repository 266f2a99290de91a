// The interface every printer is reached through, and what all printer adapters share: the base
// URL, the API-key header, error classification and the checks of a printer's answer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dira-core/src/records.hpp"
#include "platform/async/asio.hpp"
#include "platform/base/try.hpp"
#include "platform/http/http.hpp"

namespace dira::core {

namespace http = platform::http;

// How the printer says its last print ended.
enum class PrintOutcome : std::uint8_t { Finished = 0, Error = 1, Stopped = 2 };

// What a printer says about itself at one moment.
struct PrinterStatus {
  PrinterState state = PrinterState::Offline;
  std::optional<double> progress{};  // 0 to 1
  std::optional<std::uint64_t> time_left{};
  std::optional<std::string> job_name{};
  std::optional<std::string> message{};
  std::optional<PrintOutcome> outcome{};

  // A printer that did not answer: offline with `message`, nothing else.
  static PrinterStatus offline(std::string message);

  // Field by field; progress compares as a real number, so a progress that is not a number never
  // equals anything.
  friend bool operator==(const PrinterStatus&, const PrinterStatus&) = default;
};

class AdapterError {
 public:
  enum class Kind : std::uint8_t { Unreachable, Auth, Busy, Http, Other, Cancelled };

  static AdapterError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }
  static AdapterError auth() { return {Kind::Auth, {}}; }
  static AdapterError busy() { return {Kind::Busy, {}}; }
  static AdapterError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static AdapterError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // The token of the call was cancelled first; its text is "cancelled".
  static AdapterError cancelled() { return {Kind::Cancelled, "cancelled"}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text (empty for Auth and Busy).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // What the monitor shows as the printer's message and logs show.
  [[nodiscard]] std::string text() const;

  // A failed send that ended before any of the file could reach the printer (its status asked
  // first, or no connection made for the upload): sending again cannot print the file twice.
  [[nodiscard]] bool before_upload() const { return before_upload_; }
  AdapterError& mark_before_upload() {
    before_upload_ = true;
    return *this;
  }

  // By kind and text: where in a send the failure came does not make it another error.
  friend bool operator==(const AdapterError& a, const AdapterError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  AdapterError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  bool before_upload_ = false;
};

// One printer. Shared by the monitor, the job runner and the resumption of watched prints; each
// keeps the adapter alive until its calls have ended.
class PrinterAdapter {
 public:
  virtual ~PrinterAdapter() = default;

  virtual Task<std::expected<PrinterStatus, AdapterError>> status() = 0;

  // Uploads `file` as `file_name` and starts the print: true when the printer itself prints it
  // and can be watched, false when the file went to another application.
  virtual Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                                       std::string file_name) = 0;

  virtual Task<std::expected<void, AdapterError>> cancel() = 0;

  // False only for printers without a live status, which are then never polled.
  [[nodiscard]] virtual bool can_cancel() const = 0;
};

class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  // Never fails; absent credentials count as all fields absent.
  [[nodiscard]] virtual std::shared_ptr<PrinterAdapter> make_adapter(
      const PrinterConfig& config, const std::optional<Credentials>& credentials) const = 0;
};

// "http://{host}" for port 80, else "http://{host}:{port}"; the host defaults to 127.0.0.1 and an
// IPv6 address goes into brackets.
std::string printer_base_url(const PrinterConfig& config, std::uint16_t default_port);

// Every request to a printer. It carries the printer's key or Digest answer, and often the job
// file, so a redirect to another origin is refused rather than followed.
http::Request printer_request(std::string method, std::string url);

// Sets "X-Api-Key". A key that is not a valid header value makes the request fail when it is
// sent, as an `Other` error.
http::Request& add_api_key(http::Request& request, const std::string& key);

// A request that could not be sent or whose answer could not be read: unreachable when no
// connection could be made, a time limit ran out or the connection broke before an answer, else
// another failure; both carry the HTTP client's own description.
AdapterError send_error(const http::HttpError& error);
// The same for an upload, marked as ending before the upload when no connection was made (an
// upload has no time limit of its own, so a time limit can only have run out while connecting).
AdapterError upload_error(const http::HttpError& error);

// The most of a printer's answer (status, upload and key answers) that is read into memory:
// far above what a printer says, far below what would weigh on memory.
inline constexpr std::size_t kPrinterAnswerLimit = 4 * 1024 * 1024;

// The member `key` of a printer's JSON answer, or null when `object` is null, is no object or
// lacks the member; so that paths into an answer chain without a check at each step.
const nlohmann::json* json_member(const nlohmann::json* object, std::string_view key);

// A printer's answer read as JSON, up to `kPrinterAnswerLimit`.
Task<std::expected<nlohmann::json, AdapterError>> read_printer_json(http::Response& response);

// Why a printer refused to start a print, told by its own status: `Busy` only while it prints
// (or when nothing better is known); an error, a printer that is offline or not ready says so.
AdapterError not_ready_error(const PrinterStatus& status);
// The same after asking the printer for its status.
Task<AdapterError> refusal_by_status(PrinterAdapter& adapter);

// A local file that could not be read.
AdapterError file_error(std::string io_error_text);

// The job file as a multipart part, read from disk while it is sent.
http::FilePart file_part(std::filesystem::path file, std::string file_name);

// The printers' status, cancel and key requests all have this limit.
inline constexpr Duration kPrinterRequestTimeout = std::chrono::seconds(10);
// An upload has no limit as a whole, but fails once nothing has moved for this long.
inline constexpr Duration kUploadStallLimit = std::chrono::seconds(60);
// A whole status call, for the monitor and the watch of a print.
inline constexpr Duration kStatusLimit = std::chrono::seconds(15);

// One status call, or nothing when `limit` passed first (the call is then dropped).
Task<std::optional<std::expected<PrinterStatus, AdapterError>>> status_with_limit(
    std::shared_ptr<PrinterAdapter> adapter, Duration limit = kStatusLimit);

// The three answer checks: 2xx passes, 401/403 are `Auth`, 409 `Busy` (not for Moonraker), any
// other status `Http` "{Printer} answered {status}: {first 200 characters of the body}".
Task<std::expected<http::Response, AdapterError>> check_prusalink_response(http::Response response);
Task<std::expected<http::Response, AdapterError>> check_octoprint_response(http::Response response);
// Moonraker's 2xx answer comes back as its body read as JSON; its error answers carry their own
// message, which replaces the body's start.
Task<std::expected<nlohmann::json, AdapterError>> read_moonraker_response(http::Response response);

}  // namespace dira::core
