// Opens one of the program's pages in the user's browser by its short name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/app.hpp"

namespace dira::app {

inline constexpr std::string_view kBambuConnectDownload =
    "https://bambulab.com/en/software/bambu-connect";

// The address behind a page name: "help", "printers", "verification" (the pairing's URL, when a
// pairing is published) or "bambu_connect"; nothing for any other name.
std::optional<std::string> page_address(
    std::string_view page, const std::function<std::string(std::string_view path)>& service_url,
    const std::optional<core::PairingInfo>& pairing);

// Opens the page with the agent's opener; a failure is only logged.
void open_page(const std::shared_ptr<core::Agent>& agent, std::string_view page);

}  // namespace dira::app
