// Inside the update service: the minisign keys and signatures it checks, and the ways it puts a
// package in place. Only the updater's own sources include this.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dira::shell::updater {

inline constexpr std::size_t kKeyIdBytes = 8;
using KeyId = std::array<unsigned char, kKeyIdBytes>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 of the file
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment{};
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Both take the standard base64 of the minisign text (the public-key file, the signature file).
std::expected<PublicKey, std::string> read_public_key(std::string_view base64);
std::expected<Signature, std::string> read_signature(std::string_view base64);

// The file's signature and the global one over the trusted comment, both by `key`.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> bytes);

// The "version:" field of a trusted comment's tab-separated fields, when it has one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Writes the new image beside `appimage` and renames it over the file.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& appimage,
                                                  std::span<const std::uint8_t> bytes);

// `pkexec {tool} {options...} {file}` on a private temporary copy of the package, waited for.
std::expected<void, std::string> install_package(std::string_view tool,
                                                 std::vector<std::string> options,
                                                 std::string_view suffix,
                                                 std::span<const std::uint8_t> bytes);

enum class PackageTool { Dpkg, Rpm };
// The version a deb or rpm package names in its own metadata, as its tool reads it: dpkg's
// "[epoch:]upstream[-revision]", or rpm's "epoch:version".
std::expected<std::string, std::string> package_version(PackageTool tool,
                                                        std::span<const std::uint8_t> bytes);

}  // namespace dira::shell::updater
