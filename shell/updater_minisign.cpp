// Minisign keys and signatures, checked with libsodium: Ed25519 over the file itself ("Ed") or
// over its BLAKE2b-512 ("ED"), and a global signature that vouches for the trusted comment.

#include <fmt/format.h>

#include <cstring>

#include "shell/updater_detail.hpp"

namespace dira::shell::updater {

namespace {

// Minisign writes a key id as the hexadecimal number whose little-endian bytes it is.
std::string key_id_text(const KeyId& id) {
  std::string text;
  // Walking from the last byte puts the most significant one first: the bytes 01 02 03 04 05 06 07
  // 08 become 0807060504030201. The fixed two digits keep leading zeros, so the text is 16 digits
  // long for every id.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

// `what` only names the input in the error text, so a failure tells which of the nested base64
// layers was bad.
std::expected<std::string, std::string> decode_base64(std::string_view text,
                                                      std::string_view what) {
  // Room for the largest possible result: four characters carry three bytes, and the extra 3
  // covers the rounding down. 56 characters give 45 bytes of room for at most 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // The outer base64 often comes with a line break at its end; blanks carry no bytes.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(fmt::format("the {} is not valid base64", what));
  }
  // Cut to the bytes really decoded, since the callers compare size() with exact lengths.
  out.resize(length);
  return out;
}

// The lines are views into `text`, so the decoded string must outlive them. Empty lines in the
// middle are kept, because the callers go by position; a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Two layers of base64: the outer one yields the text of the key file, and that text's second line
// is base64 again. Lines after the second are ignored.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64) {
  auto text = decode_base64(base64, "public key");
  if (!text) return std::unexpected(text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key is not a minisign public key"));
  }
  auto bytes = decode_base64(lines[1], "public key line");
  if (!bytes) return std::unexpected(bytes.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The exact length check is what keeps
  // the copies below inside the buffer.
  if (bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !bytes->starts_with("Ed")) {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view base64) {
  auto text = decode_base64(base64, "signature");
  if (!text) return std::unexpected(text.error());
  auto lines = lines_of(*text);
  // The four lines are the untrusted comment, the file's signature, the trusted comment and the
  // global signature.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto bytes = decode_base64(lines[1], "signature line");
  if (!bytes) return std::unexpected(bytes.error());
  Signature signature;
  if (bytes->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    return std::unexpected(std::string("the signature line has the wrong length"));
  }
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (bytes->starts_with("ED")) {
    signature.prehashed = true;
  } else if (!bytes->starts_with("Ed")) {
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), bytes->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Kept byte for byte without its prefix, because verify() feeds exactly this text to the global
  // signature check.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3], "global signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string("the global signature has the wrong length"));
  }
  std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
  return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> bytes) {
  // Comparing ids first gives a wrong key its own message; the proof itself rests on the two
  // signature checks below.
  if (signature.key_id != key.id) {
    return std::unexpected(
        fmt::format("the update was signed with the key {} but the configured key is {}",
                    key_id_text(signature.key_id), key_id_text(key.id)));
  }
  // Declared outside the branch because `message` may point into it until the check is done. The
  // maximum size is 64 bytes, the 512 bits that the prehashed form needs.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = bytes.data();
  std::size_t length = bytes.size();
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    message = hash.data();
    length = hash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) !=
      0) {
    return std::unexpected(std::string("the update's signature does not verify"));
  }
  // The global signature covers the file's signature and the trusted comment, so the comment's
  // fields can be believed from here on.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  // The order matters: the 64 raw signature bytes come first, then the comment, with nothing
  // between them.
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

// The version the package was signed for, when the trusted comment names one.
std::optional<std::string> signed_version(std::string_view comment) {
  // Nothing is verified here, so the comment should have passed verify() first. For
  // "file:a.deb\tversion:1.2.0" the first round drops "file:a.deb" and the second returns "1.2.0".
  // The first matching field wins, and a bare "version:" gives an empty string, not nullopt.
  constexpr std::string_view kField = "version:";
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace dira::shell::updater
