#include "dira-core/src/store.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "dira-core/src/store_io.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {

namespace {

constexpr std::string_view kNotUtf8 = "Data is not UTF-8 encoded";
constexpr std::string_view kTarget = "dira_core::store";

// The file's entries, overwritten when they are let go.
class Entries {
 public:
  Entries() = default;
  ~Entries() { clear(); }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  // std::map orders std::string keys by their bytes, which is the order the file lists them in.
  std::map<std::string, std::string> map;

  void clear() noexcept {
    for (auto& [entry, secret] : map) store_io::wipe(secret);
    map.clear();
  }
};

// A missing, unreadable or malformed file all read as no entries, without a word: the next
// change replaces the file with what was set since.
void load(const std::filesystem::path& path, Entries& entries) {
  auto bytes = store_io::read_file(path);
  if (!bytes) return;
  platform::json::Reader reader(*bytes);
  if (!reader.read(entries.map) || !reader.end()) entries.clear();
  store_io::wipe(*bytes);
}

std::expected<void, std::string> write(const std::filesystem::path& path,
                                       const std::filesystem::path& temporary,
                                       const Entries& entries) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& [entry, secret] : entries.map) object[entry] = secret;
  auto text = platform::json::write_pretty(object);
  auto result = store_io::replace_file(path, temporary, text, 0600);
  store_io::wipe(text);
  for (auto& member : object) store_io::wipe(member.get_ref<std::string&>());
  return result;
}

}  // namespace

FileStore::FileStore(std::filesystem::path secrets_json)
    : path_(std::move(secrets_json)),
      temporary_(std::filesystem::path(path_).replace_extension(".tmp")) {}

std::expected<std::optional<std::string>, std::string> FileStore::get(std::string_view entry) {
  const std::lock_guard hold(lock_);
  Entries entries;
  load(path_, entries);
  const auto found = entries.map.find(std::string(entry));
  if (found == entries.map.end()) return std::nullopt;
  return std::optional<std::string>(found->second);
}

std::expected<void, std::string> FileStore::set(std::string_view entry, std::string_view secret) {
  // The file is JSON, which holds only UTF-8 text; anything else would come back changed.
  if (!platform::text::is_valid(entry) || !platform::text::is_valid(secret)) {
    return std::unexpected(std::string(kNotUtf8));
  }
  const std::lock_guard hold(lock_);
  Entries entries;
  load(path_, entries);
  auto& slot = entries.map[std::string(entry)];
  store_io::wipe(slot);
  slot.assign(secret);
  return write(path_, temporary_, entries);
}

std::expected<void, std::string> FileStore::remove(std::string_view entry) {
  const std::lock_guard hold(lock_);
  Entries entries;
  load(path_, entries);
  const auto found = entries.map.find(std::string(entry));
  // Nothing to change, so the file is neither made nor rewritten.
  if (found == entries.map.end()) return {};
  store_io::wipe(found->second);
  entries.map.erase(found);
  return write(path_, temporary_, entries);
}

KeyringWithFileStore::KeyringWithFileStore(std::shared_ptr<SecretStore> keyring,
                                           std::filesystem::path secrets_json)
    : keyring_(std::move(keyring)), file_(std::move(secrets_json)) {}

std::expected<std::optional<std::string>, std::string> KeyringWithFileStore::get(
    std::string_view entry) {
  auto kept = keyring_->get(entry);
  if (kept && *kept) return kept;
  // The file never fails to read; what it holds was put there when the keyring refused it.
  auto filed = file_.get(entry);
  if (filed && *filed) return filed;
  return kept;
}

std::expected<void, std::string> KeyringWithFileStore::set(std::string_view entry,
                                                           std::string_view secret) {
  auto stored = keyring_->set(entry, secret);
  if (stored) {
    // An older copy in the file would only be a secret left in a file for nothing.
    if (auto dropped = file_.remove(entry); !dropped) {
      log::warn(kTarget, "couldn't remove {} from secrets.json: {}", entry, dropped.error());
    }
    return stored;
  }
  log::warn(kTarget, "the keychain couldn't store {} ({}); keeping it in secrets.json", entry,
            stored.error());
  if (auto filed = file_.set(entry, secret); !filed) {
    log::warn(kTarget, "couldn't keep {} in secrets.json either: {}", entry, filed.error());
    return stored;
  }
  return {};
}

std::expected<void, std::string> KeyringWithFileStore::remove(std::string_view entry) {
  auto removed = keyring_->remove(entry);
  auto filed = file_.remove(entry);
  if (!removed) return removed;
  return filed;
}

}  // namespace dira::core
