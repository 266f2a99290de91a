// Checksums and deterministic content for big transfers, so that tests compare gigabytes by a
// short digest instead of keeping a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dira::fakes {

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const char* data, std::size_t size) { update(std::string_view(data, size)); }
  // The digest of everything fed so far, as 64 lower-case hex digits. The object may go on.
  [[nodiscard]] std::string hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// A fixed, non-repeating byte sequence: the byte at `offset` is the same in every run, so a
// server can produce any slice of a huge body on demand and a client can check what it got.
void fill_pattern(std::uint64_t offset, char* out, std::size_t size);
[[nodiscard]] std::string pattern_bytes(std::uint64_t offset, std::size_t size);
// The SHA-256 of the first `size` bytes of the pattern, computed without holding them.
[[nodiscard]] std::string pattern_sha256(std::uint64_t size);

}  // namespace dira::fakes
