#pragma once
// A recording AppHandle for unit tests: events are kept, windows can be added by label.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/app_handle.hpp"

namespace velmo::testing {

struct FakeWindow : command::WindowOps {
  bool visible = false;
  std::optional<std::string> fail_show, fail_hide, fail_focus;
  int shows = 0, hides = 0, focuses = 0;
  std::optional<bool> is_visible() override { return visible; }
  core::Status show() override {
    ++shows;
    if (fail_show) return core::Status::error(*fail_show);
    visible = true;
    return core::Status::ok();
  }
  core::Status hide() override {
    ++hides;
    if (fail_hide) return core::Status::error(*fail_hide);
    visible = false;
    return core::Status::ok();
  }
  core::Status set_focus() override {
    ++focuses;
    if (fail_focus) return core::Status::error(*fail_focus);
    return core::Status::ok();
  }
};

struct FakeApp : command::AppHandle {
  struct Event {
    std::string target;  // "*" for every page
    std::string name;
    core::OJson payload;
  };
  std::mutex mu;
  std::vector<Event> events;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows;
  std::vector<std::string> fs_dirs;

  bool emit_all(std::string_view event, const core::OJson& payload) override {
    std::lock_guard lock(mu);
    events.push_back({"*", std::string(event), payload});
    return true;
  }
  bool emit_to(std::string_view label, std::string_view event, const core::OJson& payload) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(label), std::string(event), payload});
    return true;
  }
  command::WindowOps* window(std::string_view label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  void allow_fs_directory(const std::string& dir) override {
    std::lock_guard lock(mu);
    fs_dirs.push_back(dir);
  }
  void run_on_ui(std::function<void()> fn) override { fn(); }
  FakeWindow& add_window(const std::string& label) {
    auto& w = windows[label];
    w = std::make_unique<FakeWindow>();
    return *w;
  }
};

}  // namespace velmo::testing
