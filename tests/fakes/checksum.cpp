/*
 * Hashes data step by step and generates a byte pattern that depends only on position. Because any
 * slice can be computed alone, sender and checker can work in blocks of different sizes and still
 * agree. pattern_sha256() joins the two halves, feeding generated blocks to the hash.
 */
#include "tests/fakes/checksum.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace dira::fakes {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Only allocation can fail here, and a test kit without memory has nothing better to do.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
// A moved-from object holds no context and must not be fed or read.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex() const {
  // Finishing consumes a context, so finish a copy and leave this one open for more input.
  Context copy;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (copy.ctx == nullptr || EVP_MD_CTX_copy_ex(copy.ctx, context_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.ctx, digest.data(), &length) != 1) {
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

namespace {

// splitmix64: every 8-byte word of the pattern is the mix of its index.
std::uint64_t pattern_word(std::uint64_t index) {
  // Unsigned arithmetic wraps, as the mix needs. Using index + 1 keeps word 0 from starting at
  // zero, which the steps below would leave at zero.
  std::uint64_t z = index + 0x9e3779b97f4a7c15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void fill_pattern(std::uint64_t offset, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t position = offset + done;
    const std::uint64_t word = pattern_word(position / 8);
    const auto first = static_cast<unsigned>(position % 8);
    // Stops at the end of the word or of the request. Offset 6 with size 5 takes bytes 6 and 7 of
    // word 0, then bytes 0 to 2 of word 1.
    const std::size_t take = std::min<std::size_t>(8 - first, size - done);
    for (std::size_t i = 0; i < take; ++i) {
      // Shifting takes the lowest byte first on every host, whatever its byte order.
      out[done + i] = static_cast<char>((word >> (8 * (first + i))) & 0xff);
    }
    done += take;
  }
}

std::string pattern_bytes(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  fill_pattern(offset, out.data(), size);
  return out;
}

std::string pattern_sha256(std::uint64_t size) {
  Sha256 sha;
  std::string block(std::size_t{1} << 16, '\0');
  for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    fill_pattern(offset, block.data(), take);
    sha.update(block.data(), take);
  }
  return sha.hex();
}

}  // namespace dira::fakes
