// Bambu Lab printers, which the agent does not talk to: the job file goes to the vendor's Bambu
// Connect application through a "bambu-connect" link, and the user starts the print there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/launcher.hpp"

namespace dira::core {

class BambuConnectAdapter final : public PrinterAdapter {
 public:
  explicit BambuConnectAdapter(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}

  // Always idle: these printers have no live status the agent could read.
  Task<std::expected<PrinterStatus, AdapterError>> status() override;
  // False on success: the print is in Bambu Connect's hands, out of the agent's sight.
  Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                               std::string file_name) override;
  Task<std::expected<void, AdapterError>> cancel() override;
  [[nodiscard]] bool can_cancel() const override { return false; }

 private:
  std::shared_ptr<Opener> opener_;
};

// The link that hands the file at `path` to Bambu Connect under `name`. Both values are
// percent-encoded whole, so neither can add parameters or a fragment to the link.
std::string bambu_connect_link(std::string_view path, std::string_view name);

}  // namespace dira::core
