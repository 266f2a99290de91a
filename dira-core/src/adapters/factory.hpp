// The agent's adapter factory: the right adapter for each kind of printer, with the credentials
// that kind takes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/launcher.hpp"

namespace dira::core {

class PrusaDiraStorages;

// What an HTTP adapter is made from: its base URL and the credentials its kind takes (the rest
// are dropped).
struct AdapterSettings {
  std::string base_url{};
  std::optional<std::string> username{};  // PrusaDira only: "maker" when none is stored
  std::optional<std::string> api_key{};
  std::optional<std::string> password{};  // PrusaDira only

  friend bool operator==(const AdapterSettings&, const AdapterSettings&) = default;
};

// The default port of each kind: Moonraker 7125, PrusaDira and OctoPrint 80.
std::uint16_t default_port(PrinterKind kind);

// For the HTTP kinds; Bambu Connect printers have no base URL and take no credentials.
AdapterSettings adapter_settings(const PrinterConfig& config,
                                 const std::optional<Credentials>& credentials);

class PrinterAdapterFactory final : public AdapterFactory {
 public:
  PrinterAdapterFactory(std::shared_ptr<http::HttpClient> printer_http,
                        std::shared_ptr<Opener> opener);

  [[nodiscard]] std::shared_ptr<PrinterAdapter> make_adapter(
      const PrinterConfig& config, const std::optional<Credentials>& credentials) const override;

 private:
  std::shared_ptr<http::HttpClient> printer_http_;
  std::shared_ptr<Opener> opener_;
  // What the PrusaDira printers taught about their storages, for every adapter made since.
  std::shared_ptr<PrusaDiraStorages> prusalink_storages_;
};

}  // namespace dira::core
