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

#include "core/thread_annotations.hpp"


namespace velmo::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // (This header is seen next to X11's headers, whose macros rule out the core Status type, so
  // failures are plain error texts here, as in the other adapters.)
  struct Read {
    std::optional<std::string> value;  // nullopt: no item
    std::optional<std::string> error;  // set when no Secret Service answered, or the item could not be read
    // The item exists but could not be read (its keyring is locked and was not unlocked when
    // asked): it has a value, which is not the same as having none. `error` is set too.
    bool locked = false;
  };
  virtual Read get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item; the error text on failure.
  virtual std::optional<std::string> set(const std::string& service, const std::string& account,
                                         const std::string& value) = 0;
  // Deletes the item; a missing item is no error.
  virtual std::optional<std::string> remove(const std::string& service, const std::string& account) = 0;
};

// The login keyring over libsecret.
std::shared_ptr<SecretStore> libsecret_store();

// In memory. `available(false)` makes every operation fail as an absent Secret Service does.
class FakeSecretStore final : public SecretStore {
 public:
  Read get(const std::string& service, const std::string& account) override {
    MutexLock lk(mu_);
    if (!available_) return {std::nullopt, kDown};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {};
    if (locked_) return {std::nullopt, kLocked, true};
    return {it->second, std::nullopt};
  }
  std::optional<std::string> set(const std::string& service, const std::string& account,
                                 const std::string& value) override {
    MutexLock lk(mu_);
    if (!available_ || !writable_ || locked_) return kDown;
    items_[{service, account}] = value;
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& service, const std::string& account) override {
    MutexLock lk(mu_);
    if (!available_) return kDown;
    items_.erase({service, account});
    return std::nullopt;
  }
  void set_available(bool on) {
    MutexLock lk(mu_);
    available_ = on;
  }
  // Items are there but cannot be read or written (a keyring left locked).
  void set_locked(bool on) {
    MutexLock lk(mu_);
    locked_ = on;
  }
  // Reads work, writes fail (a keyring that refuses to store).
  void set_writable(bool on) {
    MutexLock lk(mu_);
    writable_ = on;
  }
  size_t size() {
    MutexLock lk(mu_);
    return items_.size();
  }

 private:
  static constexpr const char* kDown = "no Secret Service answered";
  static constexpr const char* kLocked = "the keyring is locked";
  Mutex mu_;
  bool available_ GUARDED_BY(mu_) = true;
  bool writable_ GUARDED_BY(mu_) = true;
  bool locked_ GUARDED_BY(mu_) = false;
  std::map<std::pair<std::string, std::string>, std::string> items_ GUARDED_BY(mu_);
};

}  // namespace velmo::platform
