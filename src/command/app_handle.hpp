#pragma once
// What the back end sees of the running application: events to pages, windows by label, and the
// file-system scope of the pages. Desktop mode implements it over GTK/WebKitGTK, headless mode over
// standard output; tests use a recording fake.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/status.hpp"

namespace velmo::command {

// One window looked up by label. Each operation fails with an error text.
struct WindowOps {
  virtual ~WindowOps() = default;
  virtual std::optional<bool> is_visible() = 0;  // nullopt when the question failed
  virtual core::Status show() = 0;
  virtual core::Status hide() = 0;
  virtual core::Status set_focus() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every page (and listener) of the application; false when it failed.
  virtual bool emit_all(std::string_view event, const core::OJson& payload) = 0;
  // Sends an event only to windows/web views with this label.
  virtual bool emit_to(std::string_view label, std::string_view event, const core::OJson& payload) = 0;
  // The window with this label, or null when there is none. The pointer is valid on the UI thread
  // until control returns to the event loop.
  virtual WindowOps* window(std::string_view label) = 0;
  // Adds a folder with everything beneath it to the pages' fs scope for the rest of the run.
  virtual void allow_fs_directory(const std::string& dir) = 0;
  // Runs `fn` on the UI thread (soon, in order).
  virtual void run_on_ui(std::function<void()> fn) = 0;
};

}  // namespace velmo::command
