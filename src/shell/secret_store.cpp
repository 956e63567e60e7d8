#include "shell/secret_store.hpp"

#include <libsecret/secret.h>

#include <utility>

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
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  explicit Attributes(const std::string& item) {
    g_hash_table_insert(table, const_cast<char*>("item"), const_cast<char*>(item.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// What a locked item or collection answers once its unlock was refused or dismissed.
constexpr const char* kLocked = "The credential store is locked";

Error store_error(GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    g_error_free(error);
    return fail(kLocked);
  }
  std::string text = error && error->message ? error->message : "The credential store failed.";
  if (error) g_error_free(error);
  return fail(std::move(text));
}

// Owns a reference to a GLib object.
template <class T>
struct Held {
  T* object;
  explicit Held(T* object) : object(object) {}
  ~Held() { g_object_unref(object); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// The items found with the application's attributes, in every collection.
struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(Items&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  Items& operator=(Items&&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }

  bool empty() const { return list == nullptr; }
  // The first item that is not locked, or null.
  SecretItem* first_unlocked() const {
    for (GList* l = list; l; l = l->next)
      if (!secret_item_get_locked(SECRET_ITEM(l->data))) return SECRET_ITEM(l->data);
    return nullptr;
  }
  bool any_locked() const {
    for (GList* l = list; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    return false;
  }
  // The locked ones, in a list of its own (the items stay this list's).
  GList* locked() const {
    GList* locked = nullptr;
    for (GList* l = list; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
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
    Held<SecretService> held(*service);
    auto items = find_unlocked(*service);
    RETURN_IF_FAILED(items);
    if (items->empty()) return std::optional<std::string>{};
    SecretItem* item = items->first_unlocked();
    if (!item) return fail(kLocked);
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) return store_error(error);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return store_error(nullptr);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);  // lengths, not NUL ends: the text may hold any character
    secret_value_unref(value);
    return std::optional<std::string>{std::move(text)};
  }

  Result<void> replace(std::string_view text) override {
    if (text.size() > kLargestStoredText)
      return fail("The text is too large for the credential store: " + std::to_string(text.size()) +
                  " bytes, at most " + std::to_string(kLargestStoredText));
    auto service = connect();
    RETURN_IF_FAILED(service);
    Held<SecretService> held(*service);
    Attributes attributes(item_);
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    // One D-Bus call that replaces the item with these attributes: whole or not at all. A locked
    // collection is unlocked first; if that is refused, nothing is written.
    secret_service_store_sync(*service, sign_in_schema(), attributes.table,
                              SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &error);
    secret_value_unref(value);
    if (error) return store_error(error);
    return {};
  }

  // Deletes every item or none: with one still locked after its unlock, nothing is deleted.
  Result<void> remove() override {
    auto service = connect();
    RETURN_IF_FAILED(service);
    Held<SecretService> held(*service);
    auto items = find_unlocked(*service);
    RETURN_IF_FAILED(items);
    if (items->any_locked()) return fail(kLocked);
    for (GList* l = items->list; l; l = l->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error))
        return store_error(error);
    }
    return {};
  }

 private:
  static Result<SecretService*> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error) {
      if (service) g_object_unref(service);
      return store_error(error);
    }
    return service;
  }

  // Every item of this store, locked or not.
  Result<Items> find(SecretService* service) const {
    Attributes attributes(item_);
    GError* error = nullptr;
    Items items;
    items.list = secret_service_search_sync(service, sign_in_schema(), attributes.table,
                                            SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return store_error(error);
    return items;
  }

  // The same, once the service has been asked to unlock the locked ones. It may prompt the
  // person, who may refuse or cancel: those items stay locked.
  Result<Items> find_unlocked(SecretService* service) const {
    auto items = find(service);
    RETURN_IF_FAILED(items);
    GList* locked = items->locked();
    if (!locked) return items;
    GError* error = nullptr;
    secret_service_unlock_sync(service, locked, nullptr, nullptr, &error);
    g_list_free(locked);
    if (error) return store_error(error);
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
