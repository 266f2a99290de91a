// KeyringStore on libsecret's synchronous calls. Kept apart from the rest of the store so that
// GLib's headers stay in this one file.
#include <libsecret/secret.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dira-core/src/store.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {
namespace {

constexpr std::string_view kTarget = "dira_core::store";
constexpr const char* kService = "Tillerform Dira";

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using Items = std::unique_ptr<GList, ItemsFree>;

// Items are matched on the two attributes alone, not on a schema name, so that an entry written
// by another Secret Service client under the same service and user name is the same entry.
const SecretSchema* schema() {
  static const SecretSchema described = [] {
    SecretSchema s{};
    s.name = "org.tillerform.Dira";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &described;
}

// Failures to reach the Secret Service at all, as opposed to failures of a service that answered.
// A collection left locked counts as out of reach too: the secrets are there but not to be had.
bool out_of_reach(const GError& error) {
  if (error.domain == G_IO_ERROR) return error.code != G_IO_ERROR_DBUS_ERROR;
  if (error.domain == SECRET_ERROR) return error.code == SECRET_ERROR_IS_LOCKED;
  if (error.domain != G_DBUS_ERROR) return false;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

std::string storage_error(ErrorPtr error) {
  if (!error) return "Platform secure storage failure: unknown error";
  // GDBus puts the remote error's name in front of its message; the name says nothing to a user.
  g_dbus_error_strip_remote_error(error.get());
  log::debug(kTarget, "secret service error {} {}: {}", g_quark_to_string(error->domain),
             error->code, error->message);
  if (out_of_reach(*error)) {
    return fmt::format("Couldn't access platform secure storage: {}", error->message);
  }
  return fmt::format("Platform secure storage failure: {}", error->message);
}

// The attributes of an entry, or the reason the platform would refuse its user name: D-Bus
// strings are UTF-8 without NUL characters.
std::expected<Attributes, std::string> attributes_of(std::string_view entry) {
  if (!platform::text::is_valid(entry)) {
    return std::unexpected("Attribute username is invalid: it is not UTF-8 text");
  }
  if (entry.find('\0') != std::string_view::npos) {
    return std::unexpected("Attribute username is invalid: it holds a NUL character");
  }
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(kService));
  g_hash_table_insert(table.get(), g_strdup("username"),
                      g_strndup(entry.data(), static_cast<gsize>(entry.size())));
  return table;
}

// Every item of every collection that carries both attributes. `flags` may ask for locked ones to
// be unlocked (the service may prompt the user) and for their secrets to be loaded.
std::expected<Items, std::string> find_items(GHashTable* attributes, int flags) {
  GError* raw = nullptr;
  Items items(secret_service_search_sync(nullptr, schema(), attributes,
                                         static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags),
                                         nullptr, &raw));
  if (raw != nullptr) return std::unexpected(storage_error(ErrorPtr(raw)));
  return items;
}

std::string ambiguous(GList* items) {
  std::vector<std::string_view> paths;
  for (GList* item = items; item != nullptr; item = item->next) {
    paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item->data)));
  }
  return fmt::format("Entry is matched by {} credentials: [{}]", paths.size(),
                     fmt::join(paths, ", "));
}

// An entry's attributes and the one item that carries them, when there is one.
struct Located {
  Attributes attributes;
  Items items;
  SecretItem* item = nullptr;  // owned by `items`
};

std::expected<Located, std::string> locate(std::string_view entry, int flags) {
  auto attributes = attributes_of(entry);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  auto items = find_items(attributes->get(), flags);
  if (!items) return std::unexpected(std::move(items.error()));
  Located located{std::move(*attributes), std::move(*items)};
  if (located.items) {
    if (located.items->next != nullptr) return std::unexpected(ambiguous(located.items.get()));
    located.item = SECRET_ITEM(located.items->data);
  }
  return located;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> KeyringStore::get(std::string_view entry) {
  const auto found = locate(entry, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return std::unexpected(found.error());
  if (found->item == nullptr) return std::nullopt;

  // No secret after the search means the item stayed locked: the user did not unlock it.
  const ValuePtr value(secret_item_get_secret(found->item));
  if (!value) return std::unexpected("Couldn't access platform secure storage: the item is locked");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const std::string_view secret(bytes, length);
  if (!platform::text::is_valid(secret)) return std::unexpected("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::in_place, secret);
}

std::expected<void, std::string> KeyringStore::set(std::string_view entry,
                                                   std::string_view secret) {
  const auto found = locate(entry, SECRET_SEARCH_UNLOCK);
  if (!found) return std::unexpected(found.error());

  const ValuePtr value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean stored = FALSE;
  // An existing item is changed in place, wherever it lives, so that the entry stays one item; a
  // new one goes to the default collection, the one the desktop unlocks at login.
  if (found->item != nullptr) {
    stored = secret_item_set_secret_sync(found->item, value.get(), nullptr, &raw);
  } else {
    const auto label = fmt::format("{}: {}", kService, entry);
    stored = secret_service_store_sync(nullptr, schema(), found->attributes.get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                       nullptr, &raw);
  }
  if (stored == FALSE || raw != nullptr) return std::unexpected(storage_error(ErrorPtr(raw)));
  return {};
}

std::expected<void, std::string> KeyringStore::remove(std::string_view entry) {
  const auto found = locate(entry, SECRET_SEARCH_UNLOCK);
  if (!found) return std::unexpected(found.error());
  if (found->item == nullptr) return {};

  GError* raw = nullptr;
  if (secret_item_delete_sync(found->item, nullptr, &raw) == FALSE || raw != nullptr) {
    return std::unexpected(storage_error(ErrorPtr(raw)));
  }
  return {};
}

}  // namespace dira::core
