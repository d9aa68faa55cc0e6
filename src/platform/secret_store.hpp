#pragma once
// The user's Secret Service (the login keyring): generic secrets addressed by a service name and an
// account name. The real adapter talks to org.freedesktop.secrets through libsecret; tests use the
// in-memory fake, which can also play a keyring that does not answer.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/status.hpp"
#include "core/thread_annotations.hpp"


namespace velmo::platform {

// An item as the keyring answered for it: absent (no value, not locked), its value, or there but
// unreadable (`locked`: its keyring stayed locked when asked to open), which is not the same as
// having none.
struct StoredSecret {
  std::optional<std::string> value;
  bool locked = false;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item; fails when no Secret Service answered or the search failed.
  virtual core::Result<StoredSecret> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual core::Status set(const std::string& service, const std::string& account, const std::string& value) = 0;
  // Deletes the item; a missing item is no error.
  virtual core::Status remove(const std::string& service, const std::string& account) = 0;
};

// The login keyring over libsecret.
std::shared_ptr<SecretStore> libsecret_store();

// In memory. `available(false)` makes every operation fail as an absent Secret Service does.
class FakeSecretStore final : public SecretStore {
 public:
  core::Result<StoredSecret> get(const std::string& service, const std::string& account) override {
    core::MutexLock lk(mu_);
    if (!available_) return core::Status::error(kDown);
    auto it = items_.find({service, account});
    if (it == items_.end()) return StoredSecret{};
    if (locked_) return StoredSecret{std::nullopt, true};
    return StoredSecret{it->second};
  }
  core::Status set(const std::string& service, const std::string& account, const std::string& value) override {
    core::MutexLock lk(mu_);
    if (!available_ || !writable_ || locked_) return core::Status::error(kDown);
    if (!keeps_writes_) return core::Status::ok();
    items_[{service, account}] = value;
    return core::Status::ok();
  }
  core::Status remove(const std::string& service, const std::string& account) override {
    core::MutexLock lk(mu_);
    if (!available_) return core::Status::error(kDown);
    items_.erase({service, account});
    return core::Status::ok();
  }
  void set_available(bool on) {
    core::MutexLock lk(mu_);
    available_ = on;
  }
  // Items are there but cannot be read or written (a keyring left locked).
  void set_locked(bool on) {
    core::MutexLock lk(mu_);
    locked_ = on;
  }
  // Reads work, writes fail (a keyring that refuses to store).
  void set_writable(bool on) {
    core::MutexLock lk(mu_);
    writable_ = on;
  }
  // Writes answer success and keep nothing, as when another item with the same service and
  // account goes on answering in place of the one written.
  void set_keeps_writes(bool on) {
    core::MutexLock lk(mu_);
    keeps_writes_ = on;
  }
  size_t size() {
    core::MutexLock lk(mu_);
    return items_.size();
  }

 private:
  static constexpr const char* kDown = "no Secret Service answered";
  static constexpr const char* kLocked = "the keyring is locked";
  core::Mutex mu_;
  bool available_ GUARDED_BY(mu_) = true;
  bool writable_ GUARDED_BY(mu_) = true;
  bool locked_ GUARDED_BY(mu_) = false;
  bool keeps_writes_ GUARDED_BY(mu_) = true;
  std::map<std::pair<std::string, std::string>, std::string> items_ GUARDED_BY(mu_);
};

}  // namespace velmo::platform
