#include "shell/secret_store.hpp"

#include <libsecret/secret.h>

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

Error store_error(GError* error) {
  std::string text = error && error->message ? error->message : "The credential store failed.";
  if (error) g_error_free(error);
  return fail(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
 public:
  // The store's calls fail with an error once the bus has gone; the program lives on.
  explicit SecretServiceStore(std::string item) : item_(std::move(item)) {
    outlive_the_session_bus();
  }

  Result<std::optional<std::string>> read() override {
    auto service = connect();
    RETURN_IF_FAILED(service);
    Attributes attributes(item_);
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(*service, sign_in_schema(), attributes.table, nullptr, &error);
    g_object_unref(*service);
    if (error) return store_error(error);
    if (!value) return std::optional<std::string>{};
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
    Attributes attributes(item_);
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    // One D-Bus call that replaces the item with these attributes: whole or not at all.
    secret_service_store_sync(*service, sign_in_schema(), attributes.table,
                              SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(*service);
    if (error) return store_error(error);
    return {};
  }

  Result<void> remove() override {
    auto service = connect();
    RETURN_IF_FAILED(service);
    Attributes attributes(item_);
    GError* error = nullptr;
    secret_service_clear_sync(*service, sign_in_schema(), attributes.table, nullptr, &error);
    g_object_unref(*service);
    if (error) return store_error(error);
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

  std::string item_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string item) {
  return std::make_unique<SecretServiceStore>(std::move(item));
}

}  // namespace quorvane::shell
