/*
 * Turns a printer's configuration and stored credentials into the adapter for its kind. The
 * settings are worked out first and then moved into the HTTP adapters, while Bambu Connect gets
 * just the opener. The HTTP client and the opener are shared by the adapters that use them.
 */
#include "dira-core/src/adapters/factory.hpp"

#include "dira-core/src/adapters/bambu_connect.hpp"
#include "dira-core/src/adapters/moonraker.hpp"
#include "dira-core/src/adapters/octoprint.hpp"
#include "dira-core/src/adapters/prusalink.hpp"

#include <utility>

namespace dira::core {

std::uint16_t default_port(PrinterKind kind) {
  return kind == PrinterKind::Moonraker ? 7125 : 80;
}

AdapterSettings adapter_settings(const PrinterConfig& config,
                                 const std::optional<Credentials>& credentials) {
  // Without stored credentials each field is simply absent, so the cases below need no separate
  // check.
  const Credentials given = credentials.value_or(Credentials{});
  AdapterSettings settings{.base_url = printer_base_url(config, default_port(config.kind))};
  switch (config.kind) {
    case PrinterKind::Prusalink:
      // The fallback replaces an absent username only; one stored as an empty string stays empty.
      settings.username = given.username.value_or("maker");
      settings.api_key = given.api_key;
      settings.password = given.password;
      break;
    case PrinterKind::Moonraker:
    case PrinterKind::Octoprint:
      settings.api_key = given.api_key;
      break;
    case PrinterKind::BambuConnect:
      // The URL was built above for every kind, with port 80 for this one, and is dropped here.
      settings.base_url.clear();
      break;
  }
  return settings;
}

PrinterAdapterFactory::PrinterAdapterFactory(std::shared_ptr<http::HttpClient> printer_http,
                                             std::shared_ptr<Opener> opener)
    : printer_http_(std::move(printer_http)),
      opener_(std::move(opener)),
      prusalink_storages_(std::make_shared<PrusaDiraStorages>()) {}

std::shared_ptr<PrinterAdapter> PrinterAdapterFactory::make_adapter(
    const PrinterConfig& config, const std::optional<Credentials>& credentials) const {
  auto settings = adapter_settings(config, credentials);
  // A new kind needs a case here, or control reaches the undefined behaviour below the switch.
  switch (config.kind) {
    case PrinterKind::BambuConnect:
      return std::make_shared<BambuConnectAdapter>(opener_);
    case PrinterKind::Moonraker:
      return std::make_shared<MoonrakerAdapter>(std::move(settings.base_url),
                                                std::move(settings.api_key), printer_http_);
    case PrinterKind::Prusalink:
      // Takes the settings whole because this kind also uses the username and password.
      return std::make_shared<PrusaDiraAdapter>(std::move(settings), printer_http_,
                                                prusalink_storages_);
    case PrinterKind::Octoprint:
      return std::make_shared<OctoPrintAdapter>(std::move(settings.base_url),
                                                std::move(settings.api_key), printer_http_);
  }
  // Every kind has its adapter; a value outside the enumeration cannot be read from the wire.
  std::unreachable();
}

}  // namespace dira::core
