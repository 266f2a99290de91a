/*
 * Hands a print job to Bambu Connect by building a "bambu-connect" link and having the opener open
 * it. Nothing is sent to a printer here, so success means only that the opener reported no error.
 * That is why the status is a constant and cancelling returns an error.
 */
#include "dira-core/src/adapters/bambu_connect.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

std::string bambu_connect_link(std::string_view path, std::string_view name) {
  // A name such as "a&b.3mf" goes in as "a%26b.3mf", so its "&" does not end the name parameter.
  return fmt::format("bambu-connect://import-file?path={}&name={}&version=1.0.0",
                     platform::percent_encode_component(path),
                     platform::percent_encode_component(name));
}

Task<std::expected<PrinterStatus, AdapterError>> BambuConnectAdapter::status() {
  co_return PrinterStatus{.state = PrinterState::Idle};
}

Task<std::expected<bool, AdapterError>> BambuConnectAdapter::send(std::filesystem::path file,
                                                                  std::string file_name) {
  // Bambu Connect resolves the path on its own, from wherever it runs; only an absolute one
  // means the same file there.
  if (!file.native().starts_with('/')) {
    // Refused before the opener is called, so a relative path never launches anything.
    co_return std::unexpected(AdapterError::other("Bambu Connect needs an absolute path"));
  }
  const std::string link =
      bambu_connect_link(platform::text::decode_lossy(file.native()), file_name);
  auto opened = opener_->open_url(link);
  if (!opened) {
    co_return std::unexpected(
        AdapterError::other(fmt::format("couldn't open Bambu Connect: {}", opened.error())));
  }
  co_return false;
}

Task<std::expected<void, AdapterError>> BambuConnectAdapter::cancel() {
  co_return std::unexpected(
      AdapterError::other("Bambu Connect has the print now; cancel it there"));
}

}  // namespace dira::core
