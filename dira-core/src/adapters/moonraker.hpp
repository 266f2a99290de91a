// Klipper printers reached through Moonraker's HTTP API: the print state from one object query,
// uploads into the "gcodes" root that start the print, and cancelling the current print.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "dira-core/src/adapters/adapter.hpp"

namespace dira::core {

class MoonrakerAdapter final : public PrinterAdapter {
 public:
  MoonrakerAdapter(std::string base, std::optional<std::string> api_key,
                   std::shared_ptr<http::HttpClient> http,
                   Duration upload_stall_limit = kUploadStallLimit)
      : base_(std::move(base)),
        api_key_(std::move(api_key)),
        http_(std::move(http)),
        upload_stall_limit_(upload_stall_limit) {}

  Task<std::expected<PrinterStatus, AdapterError>> status() override;
  // Asks for the status first, so that a printer that prints, or whose Klipper is not ready,
  // gets no upload at all.
  Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                               std::string file_name) override;
  Task<std::expected<void, AdapterError>> cancel() override;
  [[nodiscard]] bool can_cancel() const override { return true; }

 private:
  [[nodiscard]] http::Request with_key(http::Request request) const;
  // The answer of the object query that `status` reads.
  Task<std::expected<nlohmann::json, AdapterError>> query();

  std::string base_;
  std::optional<std::string> api_key_;
  std::shared_ptr<http::HttpClient> http_;
  Duration upload_stall_limit_;
};

// The status that an answer to the object query for print_stats, virtual_sdcard and webhooks
// stands for. Members that are missing or of another type count as absent; nothing here fails.
PrinterStatus moonraker_status(const nlohmann::json& answer);

// Why Klipper cannot take a print, told by the same answer: it is starting, shut down or in
// error. Nothing when Klipper is ready.
std::optional<AdapterError> klippy_not_ready(const nlohmann::json& answer);

}  // namespace dira::core
