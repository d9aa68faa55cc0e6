#include <libsecret/secret.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/secret_store.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace {

constexpr const char* kSchemaName = "dev.velmo.desktop.Credential";
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kNotKept = "the Secret Service did not keep the item";
constexpr const char* kNotStored = "the Secret Service did not store the item";

const SecretSchema* schema() {
  // Items are addressed by two text attributes; the schema name is not part of the lookup, so
  // items written by other tools with the same attributes are found too.
  static const SecretSchema s = {kSchemaName,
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

// One item found for a service and account, with what decides which of several answers.
struct Found {
  SecretItem* item = nullptr;  // owned by the search's list
  guint64 modified = 0, created = 0;
  bool ours = false;  // written through this schema (by this program)
  std::optional<std::string> value;  // none: the item stayed locked
};

// Every item with these attributes, whatever tool wrote it, unlocked where the keyring allows,
// with the secrets of those that are open.
class Search {
 public:
  Search() = default;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    g_list_free_full(items_, g_object_unref);
    if (svc_) g_object_unref(svc_);
  }

  Status run(const std::string& service, const std::string& account) {
    ErrorHolder err;
    svc_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (!svc_) return Status::error(err.text());
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    items_ = secret_service_search_sync(
        svc_, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &err.e);
    g_hash_table_unref(attrs);
    if (err.e) return Status::error(err.text());
    for (GList* l = items_; l; l = l->next) {
      Found f;
      f.item = SECRET_ITEM(l->data);
      f.modified = secret_item_get_modified(f.item);
      f.created = secret_item_get_created(f.item);
      if (GHashTable* a = secret_item_get_attributes(f.item)) {
        const auto* name = static_cast<const char*>(g_hash_table_lookup(a, kSchemaAttribute));
        f.ours = name && std::string_view(name) == kSchemaName;
        g_hash_table_unref(a);
      }
      // A locked item's secret is not asked for: the keyring answers that with an error.
      if (!secret_item_get_locked(f.item)) {
        ErrorHolder load;
        if (!secret_item_load_secret_sync(f.item, nullptr, &load.e)) return Status::error(load.text());
      }
      if (SecretValue* v = secret_item_get_locked(f.item) ? nullptr : secret_item_get_secret(f.item)) {
        gsize n = 0;
        const gchar* bytes = secret_value_get(v, &n);
        f.value = std::string(bytes ? bytes : "", bytes ? n : 0);
        secret_value_unref(v);
      }
      found_.push_back(std::move(f));
    }
    return Status::ok();
  }

  const std::vector<Found>& found() const { return found_; }

  // The one that answers among `candidates`: the last written; at the same second, ours, then the
  // last created.
  static const Found* newest(const std::vector<const Found*>& candidates) {
    const Found* best = nullptr;
    for (const Found* f : candidates) {
      if (!best || std::tie(f->modified, f->ours, f->created) > std::tie(best->modified, best->ours, best->created))
        best = f;
    }
    return best;
  }

 private:
  SecretService* svc_ = nullptr;
  GList* items_ = nullptr;
  std::vector<Found> found_;
};

class LibsecretStore final : public SecretStore {
 public:
  Result<StoredSecret> get(const std::string& service, const std::string& account) override {
    Search s;
    if (Status st = s.run(service, account); !st) return st;
    std::vector<const Found*> all;
    for (const Found& f : s.found()) all.push_back(&f);
    const Found* f = Search::newest(all);
    if (!f) return StoredSecret{};
    // An item whose keyring stayed locked (the unlock prompt was dismissed or could not be
    // shown) is a value that could not be read, not a missing one.
    if (!f->value) return StoredSecret{std::nullopt, true};
    return StoredSecret{f->value};
  }

  Status set(const std::string& service, const std::string& account, const std::string& value) override {
    ErrorHolder err;
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &err.e, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (err.e) return Status::error(err.text());
    if (!ok) return Status::error(kNotStored);
    // One item per service and account: the Secret Service replaces only an item with exactly the
    // same attributes, so another tool's item (or one of an older schema) would stay beside the
    // new one and could answer in its place. The item just written stays; the others go.
    Search s;
    if (Status st = s.run(service, account); !st) return st;
    std::vector<const Found*> holding;
    for (const Found& f : s.found())
      if (f.value == value) holding.push_back(&f);
    const Found* kept = Search::newest(holding);
    if (!kept) return Status::error(kNotKept);
    for (const Found& f : s.found()) {
      if (&f == kept) continue;
      // One that cannot go (its keyring stayed locked) is older than the new one, which answers.
      ErrorHolder del;
      (void)secret_item_delete_sync(f.item, nullptr, &del.e);
    }
    return Status::ok();
  }

  Status remove(const std::string& service, const std::string& account) override {
    ErrorHolder err;
    // Clears every item with these attributes, another tool's included.
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (err.e) return Status::error(err.text());
    return Status::ok();
  }
};

}  // namespace

std::shared_ptr<SecretStore> libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace velmo::platform
