// Where the agent keeps its secrets (its token, the printers' credentials): the desktop's keyring
// through the Secret Service, or a private file beside config.json when there is no keyring.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dira::core {

// Maps entry names to secrets, both text. Every operation is synchronous, may block its caller
// for a few D-Bus calls or a small file read and write, and may be called from any thread.
// Errors are one line of text for the user and the log; a missing entry is never an error.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret stored under `entry`, or nothing when there is none.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view entry) = 0;
  // Stores `secret` under `entry`, replacing any earlier one.
  virtual std::expected<void, std::string> set(std::string_view entry, std::string_view secret) = 0;
  // Removes the entry; removing one that does not exist succeeds. (`delete` is taken in C++.)
  virtual std::expected<void, std::string> remove(std::string_view entry) = 0;
  // "keychain" or "file", the words that also choose a store in TILLERFORM_DIRA_SECRETS.
  [[nodiscard]] virtual std::string_view name() const = 0;
};

// The desktop's keyring over the Secret Service. Each entry is one item found by the attributes
// service "Tillerform Dira" and username the entry name, and by nothing else. Has no state:
// constructing one talks to nobody. `get` fails, rather than giving nothing, when no Secret
// Service can be reached, which is how the agent finds out whether a keyring is there at all.
class KeyringStore final : public SecretStore {
 public:
  KeyringStore() = default;

  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override;
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view entry) override;
  [[nodiscard]] std::string_view name() const override { return "keychain"; }
};

// secrets.json, readable by its owner only. The file is the only state: every operation reads
// it again, and every change rewrites it whole through "secrets.tmp" and one rename, under one
// lock held from the read to the rename. A file that cannot be read as an object of strings reads
// as empty, so `get` never fails. `set` refuses a name or secret that is not UTF-8, as JSON could
// only carry it changed. Nothing guards the file against other processes.
class FileStore final : public SecretStore {
 public:
  // Touches nothing yet; the file is made by the first change.
  explicit FileStore(std::filesystem::path secrets_json);

  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override;
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view entry) override;
  [[nodiscard]] std::string_view name() const override { return "file"; }

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  std::mutex lock_;
};

// The keyring, with secrets.json behind it for what the keyring cannot store: a Secret Service
// that answers may still refuse to store (no default collection, as on sessions without a
// "login" keyring), and a secret that the service already counted as given, such as the token of
// an approved link, must not be lost for that. A secret kept in the file is found there again;
// one that the keyring takes later leaves the file. Named "keychain", as the keyring it fronts.
class KeyringWithFileStore final : public SecretStore {
 public:
  KeyringWithFileStore(std::shared_ptr<SecretStore> keyring, std::filesystem::path secrets_json);

  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override;
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view entry) override;
  [[nodiscard]] std::string_view name() const override { return keyring_->name(); }

 private:
  std::shared_ptr<SecretStore> keyring_;
  FileStore file_;
};

}  // namespace dira::core
