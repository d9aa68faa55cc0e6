#include <libsecret/secret.h>

#include "platform/secret_store.hpp"

namespace velmo::platform {

namespace {

const SecretSchema* schema() {
  // Items are addressed by two text attributes; the schema name is not part of the lookup, so
  // items written by other tools with the same attributes are found too.
  static const SecretSchema s = {"dev.velmo.desktop.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown Secret Service error"; }
};

struct SecretText {
  gchar* p = nullptr;
  ~SecretText() {
    if (p) secret_password_free(p);
  }
};

// Whether an item with these attributes exists, locked or not, without asking to unlock anything.
Result<bool> item_exists(const std::string& service, const std::string& account) {
  ErrorHolder err;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e);
  if (!svc) return Status::error(err.text());
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err.e);
  g_hash_table_unref(attrs);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  g_object_unref(svc);
  if (err.e) return Status::error(err.text());
  return found;
}

class LibsecretStore final : public SecretStore {
 public:
  Result<StoredSecret> get(const std::string& service, const std::string& account) override {
    ErrorHolder err;
    SecretText v;
    v.p = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account",
                                      account.c_str(), nullptr);
    if (err.e) return Status::error(err.text());
    if (v.p) return StoredSecret{std::string(v.p)};
    // The lookup also comes back empty when the item is there but its keyring stayed locked (the
    // unlock prompt was dismissed or could not be shown): that is a value that could not be read.
    auto exists = item_exists(service, account);
    if (!exists) return exists.status();
    if (*exists) return StoredSecret{std::nullopt, true};
    return StoredSecret{};
  }
  Status set(const std::string& service, const std::string& account, const std::string& value) override {
    ErrorHolder err;
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &err.e, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (err.e) return Status::error(err.text());
    if (!ok) return Status::error("the Secret Service did not store the item");
    return Status::ok();
  }
  Status remove(const std::string& service, const std::string& account) override {
    ErrorHolder err;
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (err.e) return Status::error(err.text());
    return Status::ok();
  }
};

}  // namespace

std::shared_ptr<SecretStore> libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace velmo::platform
