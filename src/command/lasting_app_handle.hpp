#pragma once
// The application handle that background threads keep. Threads started by the setup hook hold their
// handle for the rest of the process and have no stop signal, while a front end's own handle ends
// with the front end: this one forwards to the front end's handle until release(), then goes quiet
// (events reach nobody, there are no windows, UI work is dropped).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "command/app_handle.hpp"

namespace velmo {

class LastingAppHandle final : public AppHandle {
 public:
  // A handle that lives as long as the process, forwarding to `target`.
  static LastingAppHandle& create(AppHandle& target);

  // Stops forwarding; waits for calls being forwarded. After it returns, `target` may go away.
  void release() {
    std::unique_lock lock(mu_);
    target_ = nullptr;
  }

  bool emit_all(std::string_view event, const OJson& payload) override {
    std::shared_lock lock(mu_);
    return target_ && target_->emit_all(event, payload);
  }
  bool emit_to(std::string_view label, std::string_view event, const OJson& payload) override {
    std::shared_lock lock(mu_);
    return target_ && target_->emit_to(label, event, payload);
  }
  WindowOps* window(std::string_view label) override {
    std::shared_lock lock(mu_);
    return target_ ? target_->window(label) : nullptr;
  }
  void allow_fs_directory(const std::string& dir) override {
    std::shared_lock lock(mu_);
    if (target_) target_->allow_fs_directory(dir);
  }
  void run_on_ui(std::function<void()> fn) override {
    std::shared_lock lock(mu_);
    if (target_) target_->run_on_ui(std::move(fn));
  }

  explicit LastingAppHandle(AppHandle& target) : target_(&target) {}

 private:
  std::shared_mutex mu_;
  AppHandle* target_;
};

inline LastingAppHandle& LastingAppHandle::create(AppHandle& target) {
  // Kept until the process ends, on purpose: threads that were never told to stop still call it.
  static auto* all = new std::vector<std::unique_ptr<LastingAppHandle>>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  all->push_back(std::make_unique<LastingAppHandle>(target));
  return *all->back();
}

}  // namespace velmo
