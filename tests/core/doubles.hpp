// Stand-ins for the desktop's pieces that the agent is given: an opener that only records what it
// was asked to open, and a secret store in memory that can be made to refuse writes. Shared by the
// core's tests and the benchmarks.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dira-core/src/launcher.hpp"
#include "dira-core/src/store.hpp"

namespace dira::core::testing {

class FakeOpener : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path&,
                                                  const SlicerInstall&) override {
    return {};
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

// A store in memory that a test can make refuse writes.
class MemoryStore : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(entry));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected("the keyring is locked");
    entries_[std::string(entry)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(entry));
    return {};
  }
  std::string_view name() const override { return "memory"; }

  void refuse_writes() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  std::map<std::string, std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  bool refuse_ = false;
};

}  // namespace dira::core::testing
