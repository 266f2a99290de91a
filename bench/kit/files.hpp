// The files of a benchmark run: a folder of its own that goes away with everything in it, a
// large source file whose blocks cannot be mistaken for each other, and checks on copies of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "bench/kit/measure.hpp"

namespace dira::bench {

// The folder of this run, removed with everything in it when the object goes.
class TempFolder {
 public:
  static std::expected<TempFolder, std::string> make();
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Writes `size` bytes one block at a time, each block carrying its own number, so that a copy
// with blocks swapped or repeated does not compare equal to the source; then flushes it to disk,
// so that its write-back does not run during a measurement.
Outcome write_source(const std::filesystem::path& path, std::uint64_t size);

// Reads the file through once, so that every measurement finds it in the page cache.
Outcome warm_cache(const std::filesystem::path& path);

Outcome same_content(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace dira::bench
