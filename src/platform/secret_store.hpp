#pragma once
// The user's Secret Service (the login keyring): generic secrets addressed by a service name and an
// account name. The real adapter talks to org.freedesktop.secrets through libsecret; tests use the
// in-memory fake, which can also play a keyring that is absent or one that never answers.
//
// Every call takes a stop: a keyring that does not answer (a stuck daemon, an unlock prompt
// nobody sees) would otherwise hold the caller for D-Bus's 25 s per question. A stopped call
// answers kKeyringStopped and leaves the rest of what it was doing undone.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

// What a call ended by its stop answers.
inline constexpr const char* kKeyringStopped = "the keyring call was stopped";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item; fails when no Secret Service answered or the search failed.
  virtual core::Result<StoredSecret> get(const std::string& service, const std::string& account,
                                         std::stop_token stop) = 0;
  // Creates or replaces the item.
  virtual core::Status set(const std::string& service, const std::string& account, const std::string& value,
                           std::stop_token stop) = 0;
  // Deletes the item; a missing item is no error.
  virtual core::Status remove(const std::string& service, const std::string& account, std::stop_token stop) = 0;
};

// The login keyring over libsecret.
std::shared_ptr<SecretStore> libsecret_store();

// In memory. `available(false)` makes every operation fail as an absent Secret Service does.
class FakeSecretStore final : public SecretStore {
 public:
  core::Result<StoredSecret> get(const std::string& service, const std::string& account,
                                 std::stop_token stop) override {
    if (held(stop)) return core::Status::error(kKeyringStopped);
    core::MutexLock lk(mu_);
    if (!available_) return core::Status::error(kDown);
    auto it = items_.find({service, account});
    if (it == items_.end()) return StoredSecret{};
    if (locked_) return StoredSecret{std::nullopt, true};
    return StoredSecret{it->second};
  }
  core::Status set(const std::string& service, const std::string& account, const std::string& value,
                   std::stop_token stop) override {
    if (held(stop)) return core::Status::error(kKeyringStopped);
    core::MutexLock lk(mu_);
    if (!available_ || !writable_ || locked_) return core::Status::error(kDown);
    if (!keeps_writes_) return core::Status::ok();
    items_[{service, account}] = value;
    return core::Status::ok();
  }
  core::Status remove(const std::string& service, const std::string& account, std::stop_token stop) override {
    if (held(stop)) return core::Status::error(kKeyringStopped);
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
  // Every call waits, as on a keyring that never answers, until its stop or until answering again.
  void set_silent(bool on) {
    {
      std::lock_guard lk(silent_mu_);
      silent_ = on;
    }
    silent_cv_.notify_all();
  }
  // How many calls are waiting on the silent keyring now.
  int waiting() {
    std::lock_guard lk(silent_mu_);
    return waiting_;
  }
  size_t size() {
    core::MutexLock lk(mu_);
    return items_.size();
  }

 private:
  // True when the call was stopped while the keyring stayed silent.
  bool held(std::stop_token stop) {
    std::unique_lock lk(silent_mu_);
    if (stop.stop_requested()) return true;
    ++waiting_;
    silent_cv_.wait(lk, stop, [this] { return !silent_; });
    --waiting_;
    return silent_;
  }

  static constexpr const char* kDown = "no Secret Service answered";
  static constexpr const char* kLocked = "the keyring is locked";
  core::Mutex mu_;
  bool available_ GUARDED_BY(mu_) = true;
  bool writable_ GUARDED_BY(mu_) = true;
  bool locked_ GUARDED_BY(mu_) = false;
  bool keeps_writes_ GUARDED_BY(mu_) = true;
  std::map<std::pair<std::string, std::string>, std::string> items_ GUARDED_BY(mu_);
  std::mutex silent_mu_;
  std::condition_variable_any silent_cv_;
  bool silent_ = false;
  int waiting_ = 0;
};

}  // namespace velmo::platform
