// Serving the embedded page: the provider interface over the compiled table of files, and the
// rules by which a web-view request becomes a response (fallbacks, policy header, content type).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dira::shell {

struct PolicyHash {
  enum class Kind { Script, Style } kind = Kind::Script;
  std::string source;  // "'sha256-...='"
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void on_setup() {}
  // The decoded bytes of the file under `key` ("/index.html"), or nothing.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> get(
      std::string_view key) const = 0;
  // Every key with its stored (compressed) bytes, in table order.
  [[nodiscard]] virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>>
  iter() const = 0;
  // The hashes merged into the policy of the HTML document under `key`.
  [[nodiscard]] virtual std::vector<PolicyHash> policy_hashes(std::string_view key) const = 0;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// "/" + path.
std::string asset_key(std::string_view path);

// Answers one request of the web view for `uri` under the page's `origin` ("dira://localhost"),
// with `csp` as the configured content-security policy.
AssetResponse serve_asset(const AssetProvider& assets, std::string_view uri,
                          std::string_view origin, std::string_view csp);

// The policy with the hashes merged in: script hashes into script-src, style hashes into
// style-src, each directive created when missing with 'self' first.
std::string merge_policy(std::string_view csp, const std::vector<PolicyHash>& hashes);

}  // namespace dira::shell
