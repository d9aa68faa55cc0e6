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

class LibsecretStore final : public SecretStore {
 public:
  Read get(const std::string& service, const std::string& account) override {
    ErrorHolder err;
    SecretText v;
    v.p = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account",
                                      account.c_str(), nullptr);
    if (err.e) return {std::nullopt, err.text()};
    if (!v.p) return {};
    return {std::string(v.p), std::nullopt};
  }
  std::optional<std::string> set(const std::string& service, const std::string& account,
                                 const std::string& value) override {
    ErrorHolder err;
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &err.e, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (err.e) return err.text();
    if (!ok) return std::string("the Secret Service did not store the item");
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& service, const std::string& account) override {
    ErrorHolder err;
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (err.e) return err.text();
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SecretStore> libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace velmo::platform
