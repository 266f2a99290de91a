// For tests that load a page of their own into the shell: an asset provider serving a few fixed
// files from memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"

namespace dira::shell::testing {

// Serves each file under its key ("/index.html") as it is; it has no compressed table and no
// policy hashes, so the page runs under the configured policy alone.
class FixedAssets final : public AssetProvider {
 public:
  // The files' contents by key.
  using Files = std::map<std::string, std::string, std::less<>>;

  explicit FixedAssets(Files files) : files_(std::move(files)) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const override {
    return {};
  }
  std::vector<PolicyHash> policy_hashes(std::string_view) const override { return {}; }

 private:
  Files files_;
};

}  // namespace dira::shell::testing
