#include <libsecret/secret.h>

#include <optional>
#include <set>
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

// A call's GCancellable, cancelled when its stop is requested (a stop already requested cancels it
// at once, so the call asks nothing). Cancelling is safe from any thread.
class Cancel {
 public:
  explicit Cancel(std::stop_token stop) : on_stop_(std::move(stop), Trip{owned_.c}) {}
  GCancellable* get() const { return owned_.c; }

 private:
  struct Owned {
    GCancellable* c = g_cancellable_new();
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { g_object_unref(c); }
  };
  struct Trip {
    GCancellable* c;
    void operator()() const { g_cancellable_cancel(c); }
  };
  // Declared first, so it outlives the callback that cancels it.
  Owned owned_;
  std::stop_callback<Trip> on_stop_;
};

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
  bool cancelled() const { return e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
  std::string text() const {
    if (cancelled()) return kKeyringStopped;
    return e && e->message ? e->message : "unknown Secret Service error";
  }
};

// One item found for a service and account, with what decides which of several answers.
struct Found {
  SecretItem* item = nullptr;  // owned by the search's list
  std::string path;            // its D-Bus object path, which names it while it lasts
  guint64 modified = 0, created = 0;
  bool ours = false;  // written through this schema (by this program)
  std::optional<std::string> value;  // none: the item stayed locked (or its secret was not asked for)
};

// An item as one write found it: it names the same write for as long as its modified time stays.
using Seen = std::pair<std::string, guint64>;

// Every item with these attributes, whatever tool wrote it, unlocked where the keyring allows,
// with the secrets of those that are open.
class Search {
 public:
  explicit Search(GCancellable* cancel) : cancel_(cancel) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    g_list_free_full(items_, g_object_unref);
    if (svc_) g_object_unref(svc_);
  }

  // `secrets`: also read the secret of each open item.
  Status run(const std::string& service, const std::string& account, bool secrets = true) {
    ErrorHolder err;
    svc_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel_, &err.e);
    if (!svc_) return Status::error(err.text());
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    items_ = secret_service_search_sync(
        svc_, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancel_, &err.e);
    g_hash_table_unref(attrs);
    if (err.e) return Status::error(err.text());
    for (GList* l = items_; l; l = l->next) {
      Found f;
      f.item = SECRET_ITEM(l->data);
      if (const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(f.item))) f.path = path;
      f.modified = secret_item_get_modified(f.item);
      f.created = secret_item_get_created(f.item);
      if (GHashTable* a = secret_item_get_attributes(f.item)) {
        const auto* name = static_cast<const char*>(g_hash_table_lookup(a, kSchemaAttribute));
        f.ours = name && std::string_view(name) == kSchemaName;
        g_hash_table_unref(a);
      }
      if (!secrets) {
        found_.push_back(std::move(f));
        continue;
      }
      // A locked item's secret is not asked for: the keyring answers that with an error.
      if (!secret_item_get_locked(f.item)) {
        ErrorHolder load;
        if (!secret_item_load_secret_sync(f.item, cancel_, &load.e)) return Status::error(load.text());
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

  // The one that answers among `candidates`: the last written. The keyring keeps times in whole
  // seconds, so within one second another program's item is the later one: each write of ours
  // removes every item that was there before it, and what is left beside ours came after it, unless
  // it is one that write could not remove (`stale`), which is older. Then the last created.
  static const Found* newest(const std::vector<const Found*>& candidates, const std::set<Seen>& stale) {
    auto rank = [&](const Found* f) {
      if (f->ours) return 1;
      return stale.count({f->path, f->modified}) ? 0 : 2;
    };
    const Found* best = nullptr;
    for (const Found* f : candidates) {
      if (!best || std::tuple(f->modified, rank(f), f->created) > std::tuple(best->modified, rank(best), best->created))
        best = f;
    }
    return best;
  }

 private:
  GCancellable* cancel_;
  SecretService* svc_ = nullptr;
  GList* items_ = nullptr;
  std::vector<Found> found_;
};

class LibsecretStore final : public SecretStore {
 public:
  Result<StoredSecret> get(const std::string& service, const std::string& account, std::stop_token stop) override {
    Cancel cancel(std::move(stop));
    Search s(cancel.get());
    if (Status st = s.run(service, account); !st) return st;
    std::vector<const Found*> all;
    for (const Found& f : s.found()) all.push_back(&f);
    const Found* f = Search::newest(all, stale());
    if (!f) return StoredSecret{};
    // An item whose keyring stayed locked (the unlock prompt was dismissed or could not be
    // shown) is a value that could not be read, not a missing one.
    if (!f->value) return StoredSecret{std::nullopt, true};
    return StoredSecret{f->value};
  }

  Status set(const std::string& service, const std::string& account, const std::string& value,
             std::stop_token stop) override {
    Cancel cancel(std::move(stop));
    // What is there before this write is older than it; what comes while it runs is newer.
    std::set<Seen> before;
    {
      Search s(cancel.get());
      if (Status st = s.run(service, account, false); !st) return st;
      for (const Found& f : s.found()) before.insert({f.path, f.modified});
    }
    ErrorHolder err;
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             cancel.get(), &err.e, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (err.e) return Status::error(err.text());
    if (!ok) return Status::error(kNotStored);
    // One item per service and account: the Secret Service replaces only an item with exactly the
    // same attributes, so another tool's item (or one of an older schema) would stay beside the
    // new one and could answer in its place. The item just written stays; those that were there
    // before it go. One written by another program meanwhile is the last write, and stays.
    Search s(cancel.get());
    if (Status st = s.run(service, account); !st) return st;
    std::vector<const Found*> holding;
    for (const Found& f : s.found())
      if (f.ours && f.value == value) holding.push_back(&f);
    if (holding.empty())
      for (const Found& f : s.found())
        if (f.value == value) holding.push_back(&f);
    const Found* kept = Search::newest(holding, stale());
    if (!kept) return Status::error(kNotKept);
    for (const Found& f : s.found()) {
      if (&f == kept || !before.count({f.path, f.modified})) continue;
      ErrorHolder del;
      // One that cannot go (its keyring stayed locked) is older than the new one, which answers.
      // A delete the stop cut short says nothing about the item.
      if (!secret_item_delete_sync(f.item, cancel.get(), &del.e) && !f.ours && !del.cancelled())
        remember_stale({f.path, f.modified});
    }
    return Status::ok();
  }

  Status remove(const std::string& service, const std::string& account, std::stop_token stop) override {
    Cancel cancel(std::move(stop));
    ErrorHolder err;
    // Clears every item with these attributes, another tool's included.
    secret_password_clear_sync(schema(), cancel.get(), &err.e, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (err.e) return Status::error(err.text());
    return Status::ok();
  }

 private:
  std::set<Seen> stale() {
    core::MutexLock lk(mu_);
    return stale_;
  }
  void remember_stale(Seen s) {
    core::MutexLock lk(mu_);
    stale_.insert(std::move(s));
  }

  core::Mutex mu_;
  // Other programs' items a write of ours could not remove, as it found them.
  std::set<Seen> stale_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<SecretStore> libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace velmo::platform
