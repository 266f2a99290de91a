#include "store.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"
#include "store_io.hpp"

namespace dira::core {

namespace {

constexpr std::string_view kNotUtf8 = "Data is not UTF-8 encoded";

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

}  // namespace dira::core
