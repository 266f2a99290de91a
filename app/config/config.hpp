// The configuration compiled into the program: identity, the window, the page's policy and
// permissions, the URL scheme and the update feed.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "shell/shell.hpp"

namespace dira::app {

inline constexpr std::string_view kProductName = "Tillerform Dira";
// The version: the project's own (CMakeLists.txt), which its packages carry too.
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "com.tillerform.dira";
// The service's own site: the built-in base URL, the update feed's host and the host the page
// names.
inline constexpr std::string_view kServiceBaseUrl = "https://tillerform.com";
// The update feed; empty in a copy of the program built without updates (the demo's).
extern const std::string_view kUpdateFeed;
inline constexpr std::string_view kUrlScheme = "tillerform-link";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src ipc: http://ipc.localhost";
// The public half of the update signing key (minisign form, base64). The secret half is kept by
// the release process, never in this repository. A build may set another key (DIRA_UPDATE_KEY).
extern const std::string_view kUpdatePublicKey;
// When the update checker asks the feed: first this long after start, then again after each
// check cycle.
extern const std::chrono::seconds kFirstUpdateCheck;
extern const std::chrono::seconds kUpdateCheckInterval;

// The page's grant: the default sets of the shell's nine core services, for the window "main" and
// the local page only.
shell::PermissionSet page_permissions();

shell::Config app_config();
shell::PackageInfo package_info();

// Builds the application context around the embedded page.
shell::AppContext app_context(std::unique_ptr<shell::AssetProvider> assets);

}  // namespace dira::app
