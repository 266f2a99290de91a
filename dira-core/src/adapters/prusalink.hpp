// The PrusaDira printer adapter: status, uploads that start a print and cancelling the current
// job over the printer's HTTP API (paths under "/api/v1/"), with an API key or HTTP Digest.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/adapters/factory.hpp"
#include "platform/digest/digest.hpp"

namespace dira::core {

// What one answer of "/api/v1/status" says: the status, and the id of the printer's job when it
// names one.
struct PrusaDiraReading {
  PrinterStatus status{};
  std::optional<std::uint64_t> job_id{};
};

// Reads the status answer; members that are missing or of another type fall back, never fail.
PrusaDiraReading read_prusalink_status(const nlohmann::json& body);

// The first "WWW-Authenticate" value that is a Digest challenge, as it stands.
std::optional<std::string> digest_challenge(const http::Response& response);

// The storage that uploads go to first: a printer's USB drive.
inline constexpr std::string_view kFirstStorage = "usb";

// Where each PrusaDira printer takes its uploads, by the printer's base URL. A printer without
// USB storage (PrusaDira driving an older printer on its own) refuses "usb"; the storage it
// offers instead is learnt once and shared by every adapter made for that printer since.
class PrusaDiraStorages {
 public:
  [[nodiscard]] std::string storage_for(const std::string& base_url) const;
  void learn(const std::string& base_url, std::string storage);

 private:
  mutable std::mutex mutex_;  // held only to read or change the map
  std::map<std::string, std::string> learnt_;
};

// The storage to upload to instead of `refused`, from an answer of GET "/api/v1/storage": the
// first one the printer lists as available and writable, named as its path says ("/local" is
// "local"). Nothing when the printer lists no other.
std::optional<std::string> writable_storage(const nlohmann::json& answer, std::string_view refused);

// The media type an upload is sent with: "text/x.gcode" for G-code, which a PrusaDira checks
// before it stores the file, else "application/octet-stream".
std::string upload_content_type(std::string_view file_name);

class PrusaDiraAdapter final : public PrinterAdapter {
 public:
  using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

  // The job file as a request's body, with its media type.
  struct Upload {
    std::filesystem::path file;
    std::string content_type;
  };

  // `settings` as `adapter_settings` gives them for a PrusaDira printer. Without `storages` the
  // adapter learns storages for itself alone.
  PrusaDiraAdapter(AdapterSettings settings, std::shared_ptr<http::HttpClient> http,
                   std::shared_ptr<PrusaDiraStorages> storages = nullptr,
                   Duration upload_stall_limit = kUploadStallLimit);

  Task<std::expected<PrinterStatus, AdapterError>> status() override;
  // Uploads to the printer's storage (USB first, else the one the printer offers), replacing a
  // file of the same name, and prints it.
  Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                               std::string file_name) override;
  // Cancels the job whose id the last status named; asks for the status first when none did.
  Task<std::expected<void, AdapterError>> cancel() override;
  [[nodiscard]] bool can_cancel() const override { return true; }

  // Sends one request with the printer's authentication: the API key when one is stored, else
  // HTTP Digest (an upload asks for a challenge first, so that its body goes only once).
  Task<std::expected<http::Response, AdapterError>> prusalink_request(std::string method,
                                                                      std::string path,
                                                                      ExtraHeaders headers,
                                                                      std::optional<Upload> upload);

  // The request as it is sent. The job file is streamed from disk when the request goes out; a
  // file that cannot be read then fails the send.
  [[nodiscard]] http::Request build_prusalink_request(
      const std::string& method, const std::string& path,
      const std::optional<std::string>& authorization, const ExtraHeaders& headers,
      const std::optional<Upload>& upload) const;

  // The "Authorization" value that answers `challenge` for this method and path; `Auth` when
  // it cannot be answered. The file is the body, which only "auth-int" reads.
  Task<std::expected<std::string, AdapterError>> digest_authorization(
      std::string challenge, std::string method, std::string path,
      std::optional<std::filesystem::path> file);

  // The id of the printer's job as the latest status that named one said.
  [[nodiscard]] std::optional<std::uint64_t> job_id() const;

 private:
  // `upload` says whether the request carries the job file (its failures are told apart by
  // whether any of the file can have gone out).
  Task<std::expected<http::Response, AdapterError>> send_once(http::Request request,
                                                              bool upload = false);
  // The upload of the file to one storage, with the instruction to print it.
  Task<std::expected<http::Response, AdapterError>> upload_to(std::string storage,
                                                              const std::filesystem::path& file,
                                                              const std::string& file_name);
  // The storage the printer offers in place of `refused`, when it offers one.
  Task<std::optional<std::string>> other_storage(std::string refused);

  std::string base_;
  std::string username_;
  std::optional<std::string> api_key_;
  std::optional<std::string> password_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<PrusaDiraStorages> storages_;
  Duration upload_stall_limit_;
  platform::digest::Client digest_;  // counts the uses of each nonce, under its own lock

  mutable std::mutex job_id_mutex_;  // held only to read or replace the id
  std::optional<std::uint64_t> job_id_;
};

}  // namespace dira::core
