// Answers to requests of the shell's own URL schemes, the page's and the bridge's, made the one
// way WebKit takes them. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace dira::shell::detail {

// Finishes `request` with `body`, the status with its reason phrase, the content type unless it
// is null, and `headers` in their order.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::span<const std::byte> body, const char* content_type,
                           std::span<const std::pair<std::string, std::string>> headers);

}  // namespace dira::shell::detail
