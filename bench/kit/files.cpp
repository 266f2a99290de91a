/*
 * Makes the files a benchmark works on and checks the copies it produces. TempFolder owns a fresh
 * folder until it is destroyed; write_source fills a file, warm_cache reads it through, and
 * same_content compares two files block by block. The three file functions work in blocks of
 * kBlock bytes and report a failure through Outcome instead of throwing.
 */
#include "bench/kit/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/io/write_all.hpp"

namespace dira::bench {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBlock = 1024 * 1024;
}  // namespace

std::expected<TempFolder, std::string> TempFolder::make() {
  std::string pattern = (fs::temp_directory_path() / "dira-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error("mkdtemp"));
  return TempFolder(pattern);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A moved-from folder has an empty path and removes nothing. The error code keeps a failed
  // removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Outcome write_source(const fs::path& path, std::uint64_t size) {
  std::string block(kBlock, '\0');
  // The start value is fixed, so every run writes the same bytes, and it is not zero, because
  // shifts and xors would keep a zero state at zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& c : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("create the source file"));
  Outcome result;
  // Only the first 8 bytes change from block to block. A size of 2.5 MiB gives blocks 0 and 1 in
  // full and half of block 2.
  for (std::uint64_t done = 0, index = 0; done < size && result; ++index) {
    std::memcpy(block.data(), &index, sizeof index);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    if (const int err = platform::write_all(fd, std::string_view(block).substr(0, n)); err != 0) {
      result = std::unexpected(os_error("write the source file", err));
    }
    done += n;
  }
  // Clean pages now, so that write-back of the source does not run during a measurement.
  if (result && ::fdatasync(fd) != 0) result = std::unexpected(os_error("fdatasync"));
  ::close(fd);
  return result;
}

Outcome warm_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open the source file"));
  std::vector<char> block(kBlock);
  ssize_t n;
  while ((n = ::read(fd, block.data(), block.size())) > 0) {
  }
  ::close(fd);
  if (n < 0) return std::unexpected(os_error("read the source file"));
  return {};
}

Outcome same_content(const fs::path& a, const fs::path& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome result;
  if (fa < 0 || fb < 0) {
    result = std::unexpected(os_error("open for comparison"));
  } else {
    std::vector<char> ba(kBlock), bb(kBlock);
    for (;;) {
      const ssize_t na = ::read(fa, ba.data(), ba.size());
      const ssize_t nb = ::read(fb, bb.data(), bb.size());
      if (na < 0 || nb < 0) {
        result = std::unexpected(os_error("read for comparison"));
        break;
      }
      // Regular files in the page cache give whole blocks until their end.
      if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
        result = std::unexpected("the downloaded file differs from the source");
        break;
      }
      // Both reads gave the same count here, so zero means that both files ended together and
      // matched throughout.
      if (na == 0) break;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return result;
}

}  // namespace dira::bench
