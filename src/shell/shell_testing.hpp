#pragma once
// Test-only entry into the window shell: runs it in-process on the calling thread with hooks to
// drive its windows. The program itself never calls anything here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/front_end.hpp"
#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"

namespace velmo::shell::testing {

// The widget names of what a window shows when its page process ended: the notice that the page
// was loaded again, and the screen shown in the page's place once it stopped too often.
inline constexpr const char* kPageNoticeWidget = "velmo-page-reloaded";
inline constexpr const char* kPageErrorWidget = "velmo-page-stopped";

struct ServedFile {
  std::string content_type;
  std::string body;
};

class Control {
 public:
  virtual ~Control() = default;
  virtual command::AppHandle& app() = 0;
  // Opens one more window with this label on `url` (any scheme).
  virtual void open_window(const std::string& label, const std::string& url, bool visible) = 0;
  virtual void close_window(const std::string& label) = 0;
  // Asks the window's view to load `uri`, as a dropped link or file would.
  virtual void load_uri(const std::string& label, const std::string& uri) = 0;
  // Runs an async function body in the page's own script world; `done` receives its result as
  // JSON text (ok) or the error text.
  virtual void run_js(const std::string& label, const std::string& body,
                      std::function<void(bool ok, std::string text)> done) = 0;
  // Activates an application action as its menu item would ("menu" with an item id, "copy", ...).
  virtual bool activate_action(const std::string& name, const std::optional<std::string>& target) = 0;
  // The accelerators installed for a detailed action name ("app.menu::settings").
  virtual std::vector<std::string> accels_for(const std::string& detailed_action) = 0;
  // The X11 id of a window's toplevel (0 when unknown).
  virtual unsigned long x11_window(const std::string& label) = 0;
  // Links handed over so far (deep links).
  virtual std::vector<std::string> current_links() = 0;
  // Ends the event loop; run() returns `code`.
  virtual void quit(int code) = 0;
};

// The display kind the global-shortcut family takes its backend for (detect: the display's own).
enum class ShortcutDisplay { detect, x11, wayland };

struct Options {
  bool unique = false;        // own the application id on the session bus (single instance)
  std::string app_id;         // default: the configured identifier
  // Consulted before the embedded table for every page-scheme request.
  std::function<std::optional<ServedFile>(std::string_view path)> page_source;
  std::optional<std::vector<std::string>> script_hashes;  // default: the embedded table's
  bool run_setup = true;      // run the setup hook after `main` exists
  command::SetupHook setup;   // the program's setup hook (none: nothing runs)
  std::function<void(command::AppHandle&)> on_summon;  // the summon shortcut's action
  ShortcutDisplay shortcut_display = ShortcutDisplay::detect;
  // How long the desktop portal may take to answer a shortcut request (the desktop may ask the
  // user first); past it the request is closed and the page told so.
  std::chrono::milliseconds portal_answer_limit{std::chrono::minutes(2)};
  std::function<void(Control&)> on_ready;  // after `main` exists and the setup hook returned
  // Every settled bridge call: window label, command, whether it was answered (not rejected).
  std::function<void(const std::string& label, const std::string& cmd, bool ok)> on_settled;
  // Stops the run from outside (a signal) and receives a restart; null: the shell's own, which
  // nobody outside asks and whose restart nobody starts.
  command::RunControl* control = nullptr;
};

int run(int argc, char** argv, const config::AppContext& ctx, const command::CommandTable& table, command::ManagedState& state,
        platform::Platform& platform, Options opts);

}  // namespace velmo::shell::testing
