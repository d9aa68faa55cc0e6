#pragma once
// The window shell's internals, shared by its source files (not for other modules).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command/app_handle.hpp"
#include "command/command_thread.hpp"
#include "command/dispatcher.hpp"
#include "command/front_door.hpp"
#include "command/front_end.hpp"
#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "core/glib_ptr.hpp"
#include "platform/process.hpp"
#include "core/thread_annotations.hpp"
#include "plugins/net_plugins.hpp"
#include "plugins/plugins.hpp"
#include "plugins/resources.hpp"
#include "plugins/updater.hpp"
#include "shell/menu.hpp"
#include "shell/picture_decoder.hpp"
#include "shell/shell_testing.hpp"
#include "shell/status_notifier.hpp"

struct _XDisplay;

namespace velmo::shell {

class DesktopShell;
class ShortcutFamily;

// The pictures one command names (files by path, pictures given as bytes), decoded off the
// window's thread before the command runs there: the picture or the text of why there is none,
// files by the path as the command names it, bytes by the bytes themselves.
struct PictureRead {
  std::optional<ShellImage> image;
  std::string error;
};
struct PicturesRead {
  std::map<std::string, PictureRead, std::less<>> files;
  std::map<std::string, PictureRead, std::less<>> bytes;
};
// A picture file a command names: the path as named and, when the pages' scope admits it, the path
// with its links resolved.
struct PictureFile {
  std::string given;
  std::optional<std::string> resolved;
};
// What a command names as pictures: files by path, pictures as bytes.
struct PictureInputs {
  std::vector<std::string> files;
  std::vector<std::string> bytes;
  bool empty() const { return files.empty() && bytes.empty(); }
};
// A picture file's bytes, or the text of why it could not be read.
struct PictureFileBytes {
  std::string given;
  std::optional<std::string> bytes;
  std::string error;
};
// Reads each file (regular files only, without blocking, each bounded), once per path as named;
// runs on a blocking thread.
std::vector<PictureFileBytes> read_picture_file_bytes(const std::vector<PictureFile>& files);
// Decodes what a command names (the files read, the bytes given) in one decoder and answers on the
// window's thread: the pictures by name, or the stop's text.
void decode_pictures(PictureDecoders& decoders, std::vector<PictureFileBytes> files, std::vector<std::string> bytes,
                     std::function<void(PicturesRead read, std::optional<std::string> stopped)> done);

// A menu, submenu or item a page described (`menu|new`), kept under its resource id.
struct PageMenuItem {
  std::string id;    // what the item's "menu:{id}" event names
  std::string kind;  // Menu, Submenu, MenuItem, Icon, Check, Predefined
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+N" style, empty for none
  bool enabled = true;
  bool checked = false;
  bool separator = false;
  std::optional<menu::Standard> standard;  // a predefined item's standard action
  core::Json about;                        // a predefined About item's panel details (null: the program's)
  core::GObjectPtr<GdkPixbuf> icon;        // shown beside the label, at menu icon size
  std::vector<uint64_t> children;  // menus and submenus only
};

// The application action and default title of a standard item that has a Linux counterpart, or
// null.
struct StandardAction {
  menu::Standard kind;
  const char* action;  // application action name
  const char* title;
  const char* accel;  // GTK syntax, empty for none
};
const StandardAction* standard_action(menu::Standard kind);

// A tray icon a page made (`tray|new`), kept under its resource id.
struct PageTray {
  std::string id;
  std::optional<uint64_t> menu;  // the page menu it shows
  std::string caller, on_event;  // where its clicks are reported, if anywhere
  std::unique_ptr<StatusNotifierItem> item;
};

class GtkWindowOps final : public command::WindowOps {
 public:
  explicit GtkWindowOps(GtkWindow* w) : w_(w) {}
  std::optional<bool> is_visible() override;
  core::Status show() override;
  core::Status hide() override;
  core::Status set_focus() override;

 private:
  GtkWindow* w_;
};

struct ShellWindow {
  ShellWindow() = default;
  // The content manager may outlive the window (the web view holds it too): its signals must not
  // reach this record afterwards.
  ~ShellWindow() {
    if (ucm) g_signal_handlers_disconnect_by_data(ucm.get(), this);
  }
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  DesktopShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  core::GObjectPtr<WebKitUserContentManager> ucm;
  GtkWidget* box = nullptr;      // menu bar (main only) above the web view
  GtkWidget* menubar = nullptr;
  std::optional<uint64_t> bar_menu;  // the page menu set as this window's menu, if any
  core::GObjectPtr<GtkAccelGroup> bar_accels;  // the accelerators of a page menu's bar
  std::unique_ptr<GtkWindowOps> ops;
  std::string url;  // the page the view was made for
  // When its page process ended on its own lately, and whether the window gave up loading it.
  std::vector<std::chrono::steady_clock::time_point> page_ends;
  bool page_failed = false;
  GtkWidget* page_notice = nullptr;  // "loaded again" bar above the page, made on first need
  GtkWidget* page_error = nullptr;   // the screen shown in the page's place once it gave up
  GtkWidget* page_error_button = nullptr;
};

// A page process that ends this many times within the span is not started again on its own.
inline constexpr size_t kPageEndLimit = 3;
inline constexpr std::chrono::seconds kPageEndSpan{60};

// One bridge call's reply, settled exactly once on the UI thread.
class PendingReply {
 public:
  PendingReply(DesktopShell* shell, std::string label, std::string cmd, WebKitScriptMessageReply* reply,
               JSCContext* js);
  // An answer passed on to `forward` (a call the front door hands to the window's thread).
  PendingReply(DesktopShell* shell, command::Settle forward);
  ~PendingReply();
  // Safe from any thread; later calls are ignored.
  void settle(bool ok, std::string text);

 private:
  // The reply objects, released on the UI thread whichever thread lets go of them last.
  struct Refs {
    core::GPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    core::GObjectPtr<JSCContext> js;
  };
  static void settle_with(DesktopShell* shell, const Refs& refs, const std::string& label, const std::string& cmd,
                          bool ok, const std::string& text);
  DesktopShell* shell_;
  std::string label_, cmd_;
  std::shared_ptr<Refs> refs_;
  command::Settle forward_;
  std::atomic<bool> settled_{false};
};

class DesktopShell final : public command::AppHandle, public command::ShellHooks, public testing::Control {
 public:
  DesktopShell(const config::AppContext& ctx, const command::CommandTable& table, command::ManagedState& state, platform::Platform& platform,
               testing::Options opts, bool product);
  ~DesktopShell() override;

  int run(int argc, char** argv);

  // AppHandle
  bool emit_all(std::string_view event, const core::OJson& payload) override;
  bool emit_to(std::string_view label, std::string_view event, const core::OJson& payload) override;
  command::WindowOps* window(std::string_view label) override;
  void allow_fs_directory(const std::string& dir) override;
  void run_on_ui(std::function<void()> fn) override;

  // ShellHooks
  core::Status install_menu() override;
  core::Status register_summon_shortcut() override;

  // testing::Control
  command::AppHandle& app() override { return *this; }
  void open_window(const std::string& label, const std::string& url, bool visible) override;
  void close_window(const std::string& label) override;
  void load_uri(const std::string& label, const std::string& uri) override;
  void run_js(const std::string& label, const std::string& body,
              std::function<void(bool ok, std::string text)> done) override;
  bool activate_action(const std::string& name, const std::optional<std::string>& target) override;
  std::vector<std::string> accels_for(const std::string& detailed_action) override;
  unsigned long x11_window(const std::string& label) override;
  std::vector<std::string> current_links() override;
  void quit(int code) override;
  // Quits, then start-up starts the program again (plugin:process|restart).
  void restart();

  // Internal, UI thread.
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // Runs `fn` on the UI thread and waits for its result (directly when already there).
  template <class T>
  T call_on_ui(std::function<T()> fn);
  // The window's navigation rules; true when the decision was taken here.
  bool decide_policy(ShellWindow& w, WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void open_outside(const std::string& uri);
  void handle_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  // A page's built-in ("plugin:") call, on the UI thread in its place among the calls; one that
  // names picture files runs once they have been read (run_after_picture_reads).
  void run_page_plugin(const command::Caller& caller, const std::string& cmd, const core::Json& args,
                       std::shared_ptr<PendingReply> pending);
  void serve_page(WebKitURISchemeRequest* req);
  void serve_font_families(WebKitURISchemeRequest* req, const std::string& uri);
  void serve_asset(WebKitURISchemeRequest* req);
  static bool asked_as_picture(WebKitURISchemeRequest* req, const std::string& file);
  void serve_picture_asset(WebKitURISchemeRequest* req, const std::string& file, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers);
  void on_activate();
  void on_open(const std::vector<std::string>& uris);
  void window_destroyed(ShellWindow* w);
  void notify_settled(const std::string& label, const std::string& cmd, bool ok);
  ShellWindow* active_window();
  ShellWindow* find_window(std::string_view label);
  // A key event seen on the root window; true when it was one of our shortcuts'.
  bool root_key_event(bool press, unsigned keycode, unsigned state);
  // Whether X key `keycode` with modifiers `mods` is the summon shortcut.
  bool is_summon_key(unsigned keycode, unsigned mods) const;
  // Passes the root window's key events to root_key_event (once).
  void watch_root_keys(_XDisplay* dpy);

  GtkApplication* gtk_app() const { return app_.get(); }
  config::FsScope& fs_scope() { return fs_scope_; }
  const config::AppContext& context() const { return ctx_; }
  platform::Platform& platform() { return dispatcher_.platform(); }

  // The pictures command `key` names (an image's path or bytes, icons by path or as bytes), to be
  // read and decoded before it runs; empty for most commands.
  PictureInputs picture_inputs(const config::PluginKey& key, const std::string& full, const core::Json& args);
  // Reads and decodes the pictures off the window's thread, then runs the window command with them
  // at hand.
  void run_after_picture_reads(const config::PluginKey& key, const std::string& full, const core::Json& args,
                               std::vector<const config::CommandGrant*> grants, const std::string& caller,
                               PictureInputs inputs, std::shared_ptr<PendingReply> pending);
  PictureDecoders& decoders();
  // Plugin commands with windows: dialogs, opener, process.
  void run_off_ui_thread(const std::string& cmd, plugins::DeferredPlugin work, std::shared_ptr<PendingReply> pending);
  void run_window_plugin(const config::PluginKey& key, const std::string& full, const core::Json& args,
                         const std::vector<const config::CommandGrant*>& grants, ShellWindow& caller,
                         std::shared_ptr<PendingReply> reply);
  // The window and webview families; nullopt for a command this platform does not offer.
  std::optional<core::OJson> run_window_family(const config::PluginKey& key, const std::string& full, const core::Json& args,
                                               ShellWindow& caller, const std::shared_ptr<PendingReply>& reply);
  // The image family; nullopt for a command this platform does not offer.
  std::optional<core::OJson> run_image_family(const config::PluginKey& key, const std::string& full, const core::Json& args);
  // The menu family; nullopt for a command this platform does not offer.
  std::optional<core::OJson> run_menu_family(const config::PluginKey& key, const std::string& full, const core::Json& args,
                                             ShellWindow& caller);
  // The About panel: the program's, or with a page's details (name, version, authors, ...).
  void show_about(const core::Json& details);
  // The global-shortcut family; false for a command this platform does not offer. The answer goes
  // to `reply`, now or once the desktop has answered.
  bool run_shortcut_family(const config::PluginKey& key, const std::string& full, const core::Json& args,
                           ShellWindow& caller, std::shared_ptr<PendingReply> reply);
  // Releases the shortcuts the page in window `label` registered (it unloaded or closed).
  void drop_page_shortcuts(const std::string& label);
  // The tray family; nullopt for a command this platform does not offer.
  std::optional<core::OJson> run_tray_family(const config::PluginKey& key, const std::string& full, const core::Json& args,
                                             ShellWindow& caller);
  // The picture an argument names: an image's rid, a file's path (within the fs scope) or the
  // file's bytes.
  ShellImage image_arg(const core::Json& args, const char* field, const std::string& full);
  // Lets go of what the shell holds for a page under `rid` (resources|close).
  void close_resource(uint64_t rid);
  // Every id a page holds, of every family.
  plugins::ResourceTable& resources() { return resources_; }

 private:
  void start();  // prepares the web context (unless prepare_views did), then opens the windows, once
  void open_windows();  // creates `main` and runs the setup hook
  void make_web_context();
  void compile_filter(std::function<void()> then);
  // Before the bus registration: the configured windows' web views, loading their pages.
  void prepare_views();
  void drop_prepared_views();
  // A web view loading `url`, with the bridge and the navigation filter, held for a window.
  std::unique_ptr<ShellWindow> make_view(const std::string& label, const std::string& url);
  // Stops taking calls and waits for those in flight, on the UI thread (again: nothing to do).
  void finish_calls();
  ShellWindow* create_window(const std::string& label, const std::string& url, const config::WindowSettings* s,
                             bool visible);
  void eval_in_bridge(ShellWindow& w, const std::string& script);
  void attach_menubar(ShellWindow& w);
  // The page process of a view ended: load the page again, or give up after repeated ends.
  void watch_page_process(ShellWindow& w);
  void page_process_ended(const std::string& label, WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  void show_page_notice(ShellWindow& w);
  void show_page_failed(ShellWindow& w);
  void retry_page(ShellWindow& w);
  static std::string event_script(std::string_view event, const core::OJson& payload);

  const config::AppContext& ctx_;
  command::ManagedState& state_;
  std::unique_ptr<command::CommandThread> commands_;  // synchronous commands, off the UI thread
  command::Dispatcher dispatcher_;
  command::FrontDoor door_;
  testing::Options opts_;
  bool product_;
  config::FsScope fs_scope_;
  config::FsScope asset_scope_;
  core::GObjectPtr<GtkApplication> app_;
  core::GObjectPtr<WebKitWebContext> web_ctx_;
  // Keeps every window's main frame on the program's origin before a request leaves.
  core::GObjectPtr<WebKitUserContentFilterStore> filter_store_;
  core::GPtr<WebKitUserContentFilter, webkit_user_content_filter_unref> nav_filter_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  // Views made before their windows, with the address each loads.
  std::vector<std::pair<std::string, std::unique_ptr<ShellWindow>>> prepared_;
  std::vector<std::pair<std::string, std::string>> activation_env_;  // as the program was started
  std::thread::id ui_thread_;
  bool started_ = false;
  int exit_code_ = 0;
  // Where a stop from outside comes from and a restart goes to.
  command::RunControl own_control_;
  command::RunControl& control() { return opts_.control ? *opts_.control : own_control_; }
  // False once the shell is going away: a stop asked from another thread then has nothing to quit.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> argv_;  // for restart
  // The program file as started: an installed update replaces it, and a restart must run the new
  // file, not the old image that /proc/self/exe still names.
  std::string program_path_ = platform::own_program_path();

  // Every id a page holds (pictures, menus, trays, requests, updates), handed out here and
  // released by kind.
  plugins::ResourceTable resources_;

  // Plugin families that talk to the network or the session bus; created on first use.
  core::Mutex net_mu_;
  std::unique_ptr<plugins::NetPlugins> net_ GUARDED_BY(net_mu_);
  plugins::NetPlugins& net();
  // Runs an updater, http or notification command on a worker thread and settles `reply`; the
  // caller's own grants bound its requests.
  void run_net_plugin(const config::PluginKey& key, const std::string& full, const core::Json& args,
                      const std::vector<const config::CommandGrant*>& grants, const std::string& caller,
                      std::shared_ptr<PendingReply> reply);

  core::Mutex remote_ops_mu_;
  // Kept for the run.
  std::map<std::string, std::unique_ptr<command::WindowOps>, std::less<>> remote_ops_ GUARDED_BY(remote_ops_mu_);

  core::Mutex links_mu_;
  std::vector<std::string> links_ GUARDED_BY(links_mu_);

  core::GObjectPtr<GMenuModel> menubar_model_;

  // Pictures pages handed over, by resource id (UI thread only).
  std::map<uint64_t, ShellImage> images_;

  // Menus pages described, by resource id (UI thread only).
  std::map<uint64_t, PageMenuItem> menus_;
  PageMenuItem& menu_entry(uint64_t rid);
  core::OJson menu_describe(uint64_t rid);
  // A menu (or item) described by a page, and the items it holds; `made` collects the rid of every
  // entry made, so that a call failing part-way takes them all back (MenuBuild).
  uint64_t menu_create(const std::string& kind, const core::Json& options, const std::string& full,
                       std::vector<uint64_t>& made);
  void menu_add(uint64_t parent, const core::Json& items, std::optional<size_t> position, const std::string& full,
                std::vector<uint64_t>& made);
  // Forgets a menu entry and its id.
  void menu_forget(uint64_t rid);
  size_t menu_deepest();
  bool menu_contains(uint64_t menu, uint64_t rid);
  // Fills a GTK menu or menu bar with the items of a page menu; answers `shell`. With `accels`,
  // the items' accelerators go into that group (a window's), otherwise they are only shown.
  GtkWidget* menu_fill(GtkWidget* shell, uint64_t rid, GtkAccelGroup* accels = nullptr);
  GtkWidget* menu_build(uint64_t rid, GtkAccelGroup* accels = nullptr);
  void menu_item_chosen(uint64_t rid);
  void install_menu_item_action();
  // The standard items' application actions (copy, paste, quit, ...), whether or not the
  // application menu is installed.
  void install_standard_actions();
  // The page menu shown as the bar of windows that show the application menu; none: the built-in one.
  std::optional<uint64_t> app_bar_menu_;
  guint bars_refresh_ = 0;  // a pending rebuild of the windows' menu bars
  // The built-in menu's accelerators (detailed action, accelerator); they work only while `main`
  // shows the built-in bar.
  std::vector<std::pair<std::string, std::string>> builtin_accels_;
  bool builtin_accels_on_ = true;
  void set_builtin_accels(bool on);
  // Makes `rid` the menu of a bar slot; answers the menu it replaces ([rid, id], or null).
  core::OJson menu_bar_set(std::optional<uint64_t>& slot, uint64_t rid);
  // A page menu changed (or was closed): tray menus are re-exported and menu bars rebuilt once
  // the current event is handled.
  void menus_changed();
  // Fails unless `rid` is a page menu or submenu.
  void check_menu_with_items(uint64_t rid);
  // Pops menu `rid` up over `window`'s view, where `args` says (`at`) or at its corner.
  core::OJson menu_popup(uint64_t rid, ShellWindow& window, const core::Json& args, const std::string& full);
  // The picture decoded for the command running now; `only_use` takes it rather than a copy (a
  // picture is a quarter of a gigabyte at the most).
  ShellImage read_image_file(const std::string& given, bool only_use = false);
  ShellImage given_image(const std::vector<uint8_t>& bytes, bool only_use = false);
  // The pictures read for the window command running now (UI thread only; null between commands).
  PicturesRead* pictures_read_ = nullptr;
  // Where pictures are decoded (UI thread only); made on first use.
  std::unique_ptr<PictureDecoders> decoders_;

  // Tray icons pages made, by resource id (UI thread only), on the session bus.
  std::map<uint64_t, PageTray> trays_;
  core::GObjectPtr<GDBusConnection> tray_bus_;
  guint tray_refresh_ = 0;  // a pending re-export of the trays' menus
  PageTray& tray_entry(uint64_t rid);
  void tray_set_menu(PageTray& t, std::optional<uint64_t> menu);
  DbusmenuMenuitem* tray_menu_build(uint64_t rid);
  // Re-exports every tray's menu once the current event is handled (menus change under them).
  void trays_menus_changed();

  // Summon shortcut state.
  unsigned summon_keycode_ = 0;
  bool summon_down_ = false;
  bool root_filter_installed_ = false;
  // Shortcuts pages registered (UI thread only); made on the family's first call.
  std::shared_ptr<ShortcutFamily> shortcuts_;
};

template <class T>
T DesktopShell::call_on_ui(std::function<T()> fn) {
  if (on_ui_thread()) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> result;
  };
  Job job{std::move(fn), {}};
  auto done = job.result.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        try {
          j->result.set_value(j->fn());
        } catch (...) {
          j->result.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  return done.get();
}

// Shared helpers of the shell's source files.
void respond(WebKitURISchemeRequest* req, unsigned status, const std::string& content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
std::string json_string_literal(std::string_view s);
unsigned long x11_window_id(GdkWindow* w);
// The page's own file picker (an <input type="file">): a dialog over the page's window that opens
// in the home folder `home`, as the dialog plugin's does when no folder is given, and hands the
// keyboard back to the page when it closes.
gboolean run_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, const std::string& home);

}  // namespace velmo::shell
