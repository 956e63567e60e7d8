#include "shell/secret_store.hpp"

#include <libsecret/secret.h>

#include <utility>

#include "shell/glib_owned.hpp"
#include "shell/session_bus.hpp"

namespace quorvane::shell {
namespace {

// The item's identity: the schema and one attribute. The label is what a keyring viewer shows.
const SecretSchema* sign_in_schema() {
  static const SecretSchema schema = {
      "app.quorvane.desktop.SignIn",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kLabel = "Quorvane sign-in";

struct Attributes {
  OwnedHashTable table{g_hash_table_new(g_str_hash, g_str_equal)};
  explicit Attributes(const std::string& item) {
    g_hash_table_insert(table.get(), const_cast<char*>("item"), const_cast<char*>(item.c_str()));
  }
};

// What a locked item or collection answers once its unlock was refused or dismissed.
constexpr const char* kLocked = "The credential store is locked";

Error store_error(OwnedError error) {
  if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return fail(kLocked);
  return fail(error && error->message ? error->message : "The credential store failed.");
}

using OwnedSecret = Owned<SecretValue, secret_value_unref>;

// The items found with the application's attributes, in every collection.
struct Items {
  ObjectList list;

  bool empty() const { return list == nullptr; }
  // The first item that is not locked, or null.
  SecretItem* first_unlocked() const {
    for (GList* l = list.get(); l; l = l->next)
      if (!secret_item_get_locked(SECRET_ITEM(l->data))) return SECRET_ITEM(l->data);
    return nullptr;
  }
  bool any_locked() const {
    for (GList* l = list.get(); l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    return false;
  }
  // The locked ones, in a list of its own (the items stay this list's).
  OwnedList locked() const {
    OwnedList locked;
    for (GList* l = list.get(); l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data)))
        locked.reset(g_list_prepend(locked.release(), l->data));
    return locked;
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  // The store's calls fail with an error once the bus has gone; the program lives on.
  explicit SecretServiceStore(std::string item) : item_(std::move(item)) {
    outlive_the_session_bus();
  }

  // An item that exists but stays locked is an error, never "nothing stored": what the caller
  // does with nothing stored (take an older file in, say) would overwrite it.
  Result<std::optional<std::string>> read() override {
    auto service = connect();
    RETURN_IF_FAILED(service);
    auto items = find_unlocked(service->get());
    RETURN_IF_FAILED(items);
    if (items->empty()) return std::optional<std::string>{};
    SecretItem* item = items->first_unlocked();
    if (!item) return fail(kLocked);
    OwnedError error;
    if (!secret_item_load_secret_sync(item, nullptr, into(error)))
      return store_error(std::move(error));
    const OwnedSecret value(secret_item_get_secret(item));
    if (!value) return store_error(nullptr);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Lengths, not NUL ends: the text may hold any character.
    return std::optional<std::string>{std::string(bytes, length)};
  }

  Result<void> replace(std::string_view text) override {
    if (text.size() > kLargestStoredText)
      return fail("The text is too large for the credential store: " + std::to_string(text.size()) +
                  " bytes, at most " + std::to_string(kLargestStoredText));
    auto service = connect();
    RETURN_IF_FAILED(service);
    Attributes attributes(item_);
    const OwnedSecret value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    OwnedError error;
    // One D-Bus call that replaces the item with these attributes: whole or not at all. A locked
    // collection is unlocked first; if that is refused, nothing is written.
    secret_service_store_sync(service->get(), sign_in_schema(), attributes.table.get(),
                              SECRET_COLLECTION_DEFAULT, kLabel, value.get(), nullptr, into(error));
    if (error) return store_error(std::move(error));
    return {};
  }

  // Deletes every item or none: with one still locked after its unlock, nothing is deleted.
  Result<void> remove() override {
    auto service = connect();
    RETURN_IF_FAILED(service);
    auto items = find_unlocked(service->get());
    RETURN_IF_FAILED(items);
    if (items->any_locked()) return fail(kLocked);
    for (GList* l = items->list.get(); l; l = l->next) {
      OwnedError error;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, into(error)))
        return store_error(std::move(error));
    }
    return {};
  }

 private:
  static Result<ObjectRef<SecretService>> connect() {
    OwnedError error;
    ObjectRef<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, into(error)));
    if (error) return store_error(std::move(error));
    return service;
  }

  // Every item of this store, locked or not.
  Result<Items> find(SecretService* service) const {
    Attributes attributes(item_);
    OwnedError error;
    Items items{
        ObjectList(secret_service_search_sync(service, sign_in_schema(), attributes.table.get(),
                                              SECRET_SEARCH_ALL, nullptr, into(error)))};
    if (error) return store_error(std::move(error));
    return items;
  }

  // The same, once the service has been asked to unlock the locked ones. It may prompt the
  // person, who may refuse or cancel: those items stay locked.
  Result<Items> find_unlocked(SecretService* service) const {
    auto items = find(service);
    RETURN_IF_FAILED(items);
    const OwnedList locked = items->locked();
    if (!locked) return items;
    OwnedError error;
    secret_service_unlock_sync(service, locked.get(), nullptr, nullptr, into(error));
    if (error) return store_error(std::move(error));
    // Looked up again rather than trusting the unlock's answer, which may name the collection
    // that was unlocked instead of its items.
    return find(service);
  }

  std::string item_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string item) {
  return std::make_unique<SecretServiceStore>(std::move(item));
}

}  // namespace quorvane::shell
