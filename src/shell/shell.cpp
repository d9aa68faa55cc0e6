#include "shell/shell.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/format.hpp"
#include "shell/menu.hpp"
#include "core/blocking_task.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/bridge_script.hpp"
#include "platform/opener.hpp"
#include "shell/desktop.hpp"
#include "shell/font_families.hpp"
#include "config/model_files.hpp"
#include "config/page_csp.hpp"
#include "plugins/plugins.hpp"
#include "shell/origin.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::shell {

std::string json_string_literal(std::string_view s);

namespace {

constexpr const char* kWindowClosed = "window closed";
constexpr const char* kNavigationFilterId = "velmo-navigation";
constexpr const char* kSingleInstanceFailed = "[shell] single-instance registration failed, running alone: {}";
constexpr const char* kNavigationFilterFailed = "[shell] navigation filter unavailable: {}";
constexpr const char* kLeaveRefusedWhy = "[shell] window {} refused to leave the program for {}: {}";
constexpr const char* kLeaveRefused = "[shell] window {} refused to leave the program for {}";
constexpr const char* kOpenFailed = "[shell] failed to open {}: {}";
constexpr const char* kCommandFailed = "[shell] {} failed: {}";
constexpr const char* kAssetUnreadable = "[shell] asset {} unreadable: {}";
constexpr const char* kFontFamiliesNeeded = "families: a font-family list of at most {} names is needed";
constexpr const char* kNoWindow = "no window {}";
constexpr const char* kPictureNotSized = "{} is not served as a picture: its size cannot be read from it";
// What a launcher hands the program to let its window take the focus (X11, Wayland).
constexpr const char* kActivationVars[] = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

// Runs a heap-held function once on the default main context.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  auto holder = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      holder.release(), [](gpointer p) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)); });
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// A script with the program's origin written in where the placeholder stands.
std::string with_origin(std::string script) {
  const std::string literal = json_string_literal(config::kPageOrigin);
  const std::string_view placeholder = kOriginPlaceholder;
  for (size_t at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at))
    script.replace(at, placeholder.size(), literal);
  return script;
}

std::string unescape(std::string_view s) {
  std::string in(s);
  GCharPtr out(g_uri_unescape_string(in.c_str(), nullptr));
  return out ? std::string(out.get()) : std::string();
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

void respond(WebKitURISchemeRequest* req, unsigned status, const std::string& content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  GPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(body.data(), body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> r(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(r.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(r.get(), content_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r.get(), h);
  webkit_uri_scheme_request_finish_with_response(req, r.get());
}

std::string json_string_literal(std::string_view s) { return dump_json(Json(std::string(s))); }

// ---- window operations ------------------------------------------------------------------------

std::optional<bool> GtkWindowOps::is_visible() { return gtk_widget_get_visible(GTK_WIDGET(w_)) != FALSE; }

Status GtkWindowOps::show() {
  gtk_widget_show_all(GTK_WIDGET(w_));
  return Status::ok();
}

Status GtkWindowOps::hide() {
  gtk_widget_hide(GTK_WIDGET(w_));
  return Status::ok();
}

Status GtkWindowOps::set_focus() {
  gtk_window_present_with_time(w_, GDK_CURRENT_TIME);
  return Status::ok();
}

// Window operations asked from another thread run on the UI thread; the window is looked up there
// again, since it may have closed meanwhile.
class UiWindowOps final : public WindowOps {
 public:
  UiWindowOps(DesktopShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::optional<bool> is_visible() override {
    return shell_.call_on_ui<std::optional<bool>>([this]() -> std::optional<bool> {
      ShellWindow* w = shell_.find_window(label_);
      return w ? w->ops->is_visible() : std::nullopt;
    });
  }
  Status show() override { return act(&WindowOps::show); }
  Status hide() override { return act(&WindowOps::hide); }
  Status set_focus() override { return act(&WindowOps::set_focus); }

 private:
  Status act(Status (WindowOps::*op)()) {
    return shell_.call_on_ui<Status>([this, op]() -> Status {
      ShellWindow* w = shell_.find_window(label_);
      if (!w) return Status::error(kWindowClosed);
      return (w->ops.get()->*op)();
    });
  }
  DesktopShell& shell_;
  std::string label_;
};

// ---- replies --------------------------------------------------------------------------------

PendingReply::PendingReply(DesktopShell* shell, std::string label, std::string cmd, WebKitScriptMessageReply* reply,
                           JSCContext* js)
    : shell_(shell),
      label_(std::move(label)),
      cmd_(std::move(cmd)),
      refs_(std::make_shared<Refs>(Refs{decltype(Refs::reply)(webkit_script_message_reply_ref(reply)),
                                        GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(js)))})) {}

PendingReply::PendingReply(DesktopShell* shell, Settle forward) : shell_(shell), forward_(std::move(forward)) {}

PendingReply::~PendingReply() {
  if (refs_ && !shell_->on_ui_thread()) post_to_main([refs = std::move(refs_)] {});
}

void PendingReply::settle(bool ok, std::string text) {
  if (settled_.exchange(true)) return;
  if (forward_) return forward_(ok, std::move(text));
  if (shell_->on_ui_thread()) {
    settle_with(shell_, *refs_, label_, cmd_, ok, text);
    return;
  }
  // Answers of asynchronous commands arrive on runtime threads; the web view is the UI thread's.
  // The trip holds its own share of the reply objects.
  post_to_main([shell = shell_, refs = refs_, ok, text = std::move(text), label = label_, cmd = cmd_] {
    settle_with(shell, *refs, label, cmd, ok, text);
  });
}

void PendingReply::settle_with(DesktopShell* shell, const Refs& refs, const std::string& label, const std::string& cmd,
                               bool ok, const std::string& text) {
  if (ok) {
    GObjectPtr<JSCValue> v(jsc_value_new_string(refs.js.get(), text.c_str()));
    webkit_script_message_reply_return_value(refs.reply.get(), v.get());
  } else {
    webkit_script_message_reply_return_error_message(refs.reply.get(), text.c_str());
  }
  shell->notify_settled(label, cmd, ok);
}

// ---- the shell ------------------------------------------------------------------------------

DesktopShell::DesktopShell(const config::AppContext& ctx, const CommandTable& table, ManagedState& state,
                           platform::Platform& platform, testing::Options opts, bool product)
    : ctx_(ctx),
      state_(state),
      commands_(std::make_unique<CommandThread>(kCommandThreadName)),
      dispatcher_(table, *this, state, commands_.get(), platform),
      // Built-in calls are taken up on the command thread in call order and handed to this
      // thread, counted in flight until they ran, so quitting serves them before the shell goes.
      door_(dispatcher_,
            [this](const Caller& caller, const std::string& cmd, Json args, Settle settle) {
              post_to_main([this, caller, cmd, args = std::move(args), settle = std::move(settle),
                            held = dispatcher_.count_in_flight()]() mutable {
                // Going away: the call is dropped, and answered as abandoned.
                if (!alive_->load()) return;
                run_page_plugin(caller, cmd, args, std::make_shared<PendingReply>(this, std::move(settle)));
              });
            }),
      opts_(std::move(opts)),
      product_(product),
      fs_scope_(ctx.capabilities.global_scopes.count("fs") ? ctx.capabilities.global_scopes.at("fs")
                                                           : config::ScopeRules{},
                config::PathVars::current(*platform.env)),
      asset_scope_(config::ScopeRules{ctx.config.security.asset_allow, ctx.config.security.asset_deny},
                   config::PathVars::current(*platform.env)) {
  // The run's stop exists before quitting is announced, so a picture decode asked for while the
  // shell ends finds it stopped and starts no decoder.
  (void)state_.service<command::RunStopSource>();
}

DesktopShell::~DesktopShell() {
  alive_->store(false);
  finish_calls();
  drop_prepared_views();
  if (tray_refresh_) g_source_remove(tray_refresh_);
  if (bars_refresh_) g_source_remove(bars_refresh_);
  trays_.clear();
  windows_.clear();
}

int DesktopShell::run(int argc, char** argv) {
  ui_thread_ = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  g_set_application_name(ctx_.config.product_name.c_str());

  const std::string id = opts_.app_id.empty() ? ctx_.config.identifier : opts_.app_id;
  auto make_app = [&](bool unique) {
    // Links arrive as the command line's own words: handing them over as files would let GIO
    // rewrite them (with gvfs installed, "velmo://bind?token=x" becomes "velmo://bind/?token=x").
    int flags = G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE);
    GtkApplication* a = gtk_application_new(id.c_str(), static_cast<GApplicationFlags>(flags));
    g_signal_connect(a, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<DesktopShell*>(self)->on_activate();
                     }),
                     this);
    g_signal_connect(a, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) -> int {
                       gint n = 0;
                       GStrvPtr argv(g_application_command_line_get_arguments(cl, &n));
                       std::vector<std::string> uris;
                       // The program's own options were read before the shell started.
                       for (gint i = 1; i < n; ++i)
                         if (argv.get()[i][0] != '-') uris.emplace_back(argv.get()[i]);
                       auto* shell = static_cast<DesktopShell*>(self);
                       if (uris.empty()) shell->on_activate();
                       else shell->on_open(uris);
                       return 0;
                     }),
                     this);
    return GObjectPtr<GtkApplication>(a);
  };
  app_ = make_app(opts_.unique);
  // A stop from outside (a signal) quits as the Quit item does. The loop takes it up; before the
  // loop runs, as soon as it does.
  control().on_stop([this, alive = alive_] {
    post_to_main([this, alive] {
      if (alive->load()) quit(0);
    });
  });
  if (opts_.unique) {
    // The registration waits on the bus: the windows' web process starts meanwhile.
    prepare_views();
    GErrorPtr err;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, err.out())) {
      // Without a session bus there is no single instance; run as a lone instance instead.
      stderr_line(core::format(kSingleInstanceFailed, err ? err.message() : "unknown error"));
      app_ = make_app(false);
    } else if (g_application_get_is_remote(G_APPLICATION(app_.get()))) {
      for (const auto& [name, value] : activation_env_) g_setenv(name.c_str(), value.c_str(), TRUE);
    }
  }
  int rc = g_application_run(G_APPLICATION(app_.get()), argc, argv);
  control().on_stop({});
  // A second instance handed its links to the first: the pages it prepared go unseen.
  drop_prepared_views();
  finish_calls();
  return exit_code_ != 0 ? exit_code_ : rc;
}

void DesktopShell::finish_calls() {
  // Synchronous calls not yet started are dropped (answered as abandoned), then work that could go
  // on for long (commands, streams, queries) is told to end, and the running one ends first.
  commands_->close();
  state_.announce_shutdown();
  commands_->stop();
  // A fetch the page left waiting on a silent server would hold the end until its time-out.
  {
    MutexLock lock(net_mu_);
    if (net_) net_->cancel_fetches();
  }
  // The background threads started by the setup hook send events through this shell: they end
  // first. Calls still running may wait on this thread (window questions, answers to the pages):
  // keep serving its main context until they are done; the announcement is repeated meanwhile, so
  // a stream a call opened after the first one ends too.
  state_.threads().request_stop();
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto serve_main_context = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  while (!state_.threads().wait_ended_for(kPoll)) serve_main_context();
  dispatcher_.end_calls(serve_main_context);
  state_.threads().stop_all();
}

void DesktopShell::on_activate() {
  if (!started_) {
    start();
    return;
  }
  if (ShellWindow* m = find_window(config::kMainLabel)) gtk_window_present(GTK_WINDOW(m->window));
}

void DesktopShell::on_open(const std::vector<std::string>& uris) {
  std::vector<std::string> links;
  for (const auto& u : uris) {
    std::string prefix = std::string(ctx_.config.deep_link_schemes.empty() ? config::kDeepLinkScheme
                                                                           : ctx_.config.deep_link_schemes.front()) +
                         ":";
    if (starts_with_ci(u, prefix)) links.push_back(u);
  }
  if (!links.empty()) {
    MutexLock lock(links_mu_);
    links_ = links;
  }
  if (!started_) {
    start();
    return;
  }
  if (!links.empty()) emit_all(plugins::kDeepLinkEvent, OJson(links));
  if (ShellWindow* m = find_window(config::kMainLabel)) gtk_window_present(GTK_WINDOW(m->window));
}

void DesktopShell::start() {
  if (started_) return;
  started_ = true;
  install_menu_item_action();
  if (web_ctx_) {  // prepared while the application registered
    open_windows();
    return;
  }
  make_web_context();
  g_application_hold(G_APPLICATION(app_.get()));  // no window exists until the filter is ready
  compile_filter([this] {
    open_windows();
    g_application_release(G_APPLICATION(app_.get()));
  });
}

void DesktopShell::make_web_context() {
  // The web view's storage (local storage of the pages included) lives in the application's folders.
  const platform::Environment& env = *dispatcher_.platform().env;
  const std::string data_dir = paths::app_data_dir(env) + "/webview";
  const std::string cache_dir = paths::app_cache_dir(env) + "/webview";
  GObjectPtr<WebKitWebsiteDataManager> dm(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_ctx_.reset(webkit_web_context_new_with_website_data_manager(dm.get()));
  // The embedded pages' scheme and the local-file scheme, both secure and CORS-enabled.
  webkit_web_context_register_uri_scheme(
      web_ctx_.get(), config::kPageScheme,
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<DesktopShell*>(self)->serve_page(r); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      web_ctx_.get(), config::kAssetScheme,
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<DesktopShell*>(self)->serve_asset(r); }, this,
      nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_ctx_.get());
  for (const char* scheme : {config::kPageScheme, config::kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }
  filter_store_.reset(webkit_user_content_filter_store_new((cache_dir + "/navigation-filter").c_str()));
}

// The windows' content filter is compiled before the first web view exists, so no window ever
// loads a page without it. `then` runs on the main context once it is ready (or failed).
void DesktopShell::compile_filter(std::function<void()> then) {
  const std::string rules = top_frame_filter_rules();
  GPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(rules.data(), rules.size()));
  struct Compile {
    DesktopShell* shell;
    std::function<void()> then;
  };
  webkit_user_content_filter_store_save(
      filter_store_.get(), kNavigationFilterId, bytes.get(), nullptr,
      [](GObject* store, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Compile> c(static_cast<Compile*>(data));
        GErrorPtr err;
        c->shell->nav_filter_.reset(
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), res, err.out()));
        // Without it a page leaving the program is still refused at its response.
        if (!c->shell->nav_filter_)
          stderr_line(core::format(kNavigationFilterFailed, err ? err.message() : "unknown error"));
        c->then();
      },
      new Compile{this, std::move(then)});
}

void DesktopShell::prepare_views() {
  // Opening the display takes the launcher's activation id out of the environment; a second
  // instance still hands it to the first one with its links (see run).
  for (const char* name : kActivationVars)
    if (const char* v = g_getenv(name)) activation_env_.emplace_back(name, v);
  // Without a display the application's start says so, as before.
  if (!gtk_init_check(nullptr, nullptr)) return;
  make_web_context();
  bool ready = false;
  compile_filter([&ready] { ready = true; });
  while (!ready) g_main_context_iteration(nullptr, TRUE);
  for (const config::WindowSettings& w : ctx_.config.windows) {
    const std::string url = std::string(config::kPageOrigin) + "/" + w.page;
    prepared_.emplace_back(url, make_view(w.label, url));
  }
}

void DesktopShell::drop_prepared_views() {
  for (auto& [_, w] : prepared_) {
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    // Its process is still starting and would only notice the program gone once it has.
    webkit_web_view_terminate_web_process(w->view);
    gtk_widget_destroy(GTK_WIDGET(w->view));
    g_object_unref(w->view);
  }
  prepared_.clear();
}

void DesktopShell::open_windows() {
  for (const config::WindowSettings& w : ctx_.config.windows)
    create_window(w.label, std::string(config::kPageOrigin) + "/" + w.page, &w, w.visible);
  drop_prepared_views();

  if (opts_.run_setup && opts_.setup) {
    if (Status set_up = opts_.setup(*this, *this); !set_up) {
      stderr_line(core::format(kSetupFailed, set_up.error()));
      std::abort();
    }
  }
  if (opts_.on_ready) opts_.on_ready(*this);
}

std::unique_ptr<ShellWindow> DesktopShell::make_view(const std::string& label, const std::string& url) {
  auto w = std::make_unique<ShellWindow>();
  w->shell = this;
  w->label = label;
  w->url = url;
  w->ucm.reset(webkit_user_content_manager_new());
  const std::string bridge = with_origin(kBridgeScript);
  GPtr<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(w->ucm.get(), script.get());
  if (nav_filter_) webkit_user_content_manager_add_filter(w->ucm.get(), nav_filter_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm.get(), kBridgeHandler,
                                                                         kBridgeWorld);
  g_signal_connect(w->ucm.get(), "script-message-with-reply-received::velmo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* sw = static_cast<ShellWindow*>(data);
                     sw->shell->handle_message(*sw, value, reply);
                     return TRUE;
                   }),
                   w.get());

  // Held here until a window takes it.
  w->view = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_.get(), "user-content-manager", w->ucm.get(), nullptr)));
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* sw = static_cast<ShellWindow*>(data);
                     return sw->shell->decide_policy(*sw, d, type) ? TRUE : FALSE;
                   }),
                   w.get());
  g_signal_connect(w->view, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                     auto* sw = static_cast<ShellWindow*>(data);
                     return run_page_file_chooser(view, request, paths::home_dir(*sw->shell->platform().env));
                   }),
                   w.get());
  // A refused load of another origin leaves the page as it was: no error page in its place.
  g_signal_connect(w->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
                     if (uri && is_program_uri(uri)) return FALSE;
                     stderr_line(core::format(kLeaveRefusedWhy, static_cast<ShellWindow*>(data)->label, uri ? uri : "?",
                                              error ? error->message : "refused"));
                     return TRUE;
                   }),
                   w.get());
  // A page that unloads lets go of the global shortcuts it registered.
  // The view may outlive the window's record, so the handler holds the label, not the record.
  struct LoadWatch {
    DesktopShell* shell;
    std::string label;
  };
  g_signal_connect_data(
      w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
        auto* lw = static_cast<LoadWatch*>(data);
        if (ev == WEBKIT_LOAD_STARTED) lw->shell->drop_page_shortcuts(lw->label);
      }),
      new LoadWatch{this, label}, +[](gpointer data, GClosure*) { delete static_cast<LoadWatch*>(data); },
      GConnectFlags{});
  watch_page_process(*w);
  webkit_web_view_load_uri(w->view, url.c_str());
  return w;
}

ShellWindow* DesktopShell::create_window(const std::string& label, const std::string& url, const config::WindowSettings* s,
                                         bool visible) {
  std::unique_ptr<ShellWindow> w;
  for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
    if (it->second->label == label && it->first == url) {
      w = std::move(it->second);
      prepared_.erase(it);
      break;
    }
  }
  if (!w) w = make_view(label, url);
  w->window = gtk_application_window_new(app_.get());
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, s ? s->title.c_str() : ctx_.config.product_name.c_str());
  if (s) {
    gtk_window_set_default_size(win, s->width, s->height);
    if (s->min_width > 0 || s->min_height > 0) {
      GdkGeometry g{};
      g.min_width = s->min_width;
      g.min_height = s->min_height;
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, s->resizable);
    gtk_window_set_decorated(win, s->decorations);
    if (s->center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else {
    gtk_window_set_default_size(win, 800, 600);
  }
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(ctx_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize,
                                                      config::kIconSize, config::kIconSize * 4, nullptr, nullptr));
  gtk_window_set_icon(win, icon.get());
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  g_object_unref(w->view);  // the box holds it now
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  w->ops = std::make_unique<GtkWindowOps>(win);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* sw = static_cast<ShellWindow*>(data);
                     sw->shell->window_destroyed(sw);
                   }),
                   w.get());

  gtk_widget_show(GTK_WIDGET(w->view));
  if (visible) {
    gtk_widget_show_all(w->window);
    if (!s || s->focus) gtk_window_present(win);
  }
  ShellWindow* raw = w.get();
  windows_[label] = std::move(w);
  attach_menubar(*raw);
  // Its page process stopped too often while the window was being made.
  if (raw->page_failed) show_page_failed(*raw);
  return raw;
}

void DesktopShell::window_destroyed(ShellWindow* w) {
  auto it = windows_.find(w->label);
  if (it == windows_.end() || it->second.get() != w) return;
  drop_page_shortcuts(w->label);
  windows_.erase(it);
}

ShellWindow* DesktopShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

ShellWindow* DesktopShell::active_window() {
  GtkWindow* a = app_ ? gtk_application_get_active_window(app_.get()) : nullptr;
  for (auto& [_, w] : windows_)
    if (GTK_WINDOW(w->window) == a) return w.get();
  return find_window(config::kMainLabel);
}

// ---- events ---------------------------------------------------------------------------------

std::string DesktopShell::event_script(std::string_view event, const OJson& payload) {
  OJson detail = OJson::object();
  detail["event"] = std::string(event);
  detail["payload"] = payload;
  // The document may have changed since the view's address was checked: it checks its own origin.
  return with_origin("if (location.origin === __VELMO_PAGE_ORIGIN__) document.dispatchEvent(new "
                     "CustomEvent('velmo:event',{detail:" +
                     json_string_literal(dump_json(detail)) + "}));");
}

void DesktopShell::eval_in_bridge(ShellWindow& w, const std::string& script) {
  // Events carry links with binding tokens and the user's foreground: only the program's own
  // documents hear them.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_program_uri(uri)) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      "velmo:event", nullptr, nullptr, nullptr);
}

bool DesktopShell::emit_all(std::string_view event, const OJson& payload) {
  if (!is_valid_event_name(event)) return false;
  std::string script = event_script(event, payload);
  auto send = [this, script] {
    for (auto& [_, w] : windows_) eval_in_bridge(*w, script);
  };
  if (on_ui_thread()) send();
  else post_to_main(send);
  return true;
}

bool DesktopShell::emit_to(std::string_view label, std::string_view event, const OJson& payload) {
  if (!is_valid_event_name(event)) return false;
  std::string script = event_script(event, payload);
  auto send = [this, script, target = std::string(label)] {
    for (auto& [l, w] : windows_)
      if (l == target) eval_in_bridge(*w, script);
  };
  if (on_ui_thread()) send();
  else post_to_main(send);
  return true;
}

WindowOps* DesktopShell::window(std::string_view label) {
  if (on_ui_thread()) {
    ShellWindow* w = find_window(label);
    return w ? w->ops.get() : nullptr;
  }
  std::string name(label);
  if (!call_on_ui<bool>([this, &name] { return find_window(name) != nullptr; })) return nullptr;
  MutexLock lock(remote_ops_mu_);
  auto& ops = remote_ops_[name];
  if (!ops) ops = std::make_unique<UiWindowOps>(*this, name);
  return ops.get();
}

bool DesktopShell::decide_policy(ShellWindow& w, WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return false;
    WebKitURIResponse* resp = webkit_response_policy_decision_get_response(r);
    const char* uri = resp ? webkit_uri_response_get_uri(resp) : nullptr;
    if (uri && main_frame_may_load(uri)) return false;
    stderr_line(core::format(kLeaveRefused, w.label, uri ? uri : "?"));
    webkit_policy_decision_ignore(d);
    return true;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  NavigationKind kind = NavigationKind::Other;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) kind = NavigationKind::NewWindow;
  else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    kind = NavigationKind::LinkClick;
  switch (navigation_verdict(kind, uri)) {
    case NavigationVerdict::Allow:
      return false;
    case NavigationVerdict::Refuse:
      break;
    case NavigationVerdict::OpenOutside:
      open_outside(uri);
      break;
  }
  webkit_policy_decision_ignore(d);
  return true;
}

void DesktopShell::open_outside(const std::string& uri) {
  if (Status opened = dispatcher_.platform().opener->open_uri(uri); !opened)
    stderr_line(core::format(kOpenFailed, uri, opened.error()));
}

void DesktopShell::allow_fs_directory(const std::string& dir) { fs_scope_.allow_directory(dir, true); }

void DesktopShell::run_on_ui(std::function<void()> fn) { post_to_main(std::move(fn)); }

void DesktopShell::notify_settled(const std::string& label, const std::string& cmd, bool ok) {
  if (opts_.on_settled) opts_.on_settled(label, cmd, ok);
}

// ---- the command bridge ---------------------------------------------------------------------

void DesktopShell::handle_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(value)) {
    GCharPtr s(jsc_value_to_string(value));
    text = s ? s.get() : "";
  }
  std::string why;
  auto parsed = parse_json(text, &why, {.mark_duplicates = true});
  std::string cmd;
  if (parsed && parsed->is_object() && parsed->contains("cmd") && (*parsed)["cmd"].is_string())
    cmd = (*parsed)["cmd"].get<std::string>();
  auto pending = std::make_shared<PendingReply>(this, w.label, cmd, reply, jsc_value_get_context(value));
  Settle settle = [pending](bool ok, std::string t) { pending->settle(ok, std::move(t)); };
  if (cmd.empty()) {
    door_.answer(false, core::format(kMalformedRequest, parsed ? std::string(kNotARequest) : why), std::move(settle));
    return;
  }
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json(nullptr);
  std::string origin =
      parsed->contains("origin") && (*parsed)["origin"].is_string() ? (*parsed)["origin"].get<std::string>() : "";
  // Only the program's pages, and only where no frame of another origin holds them.
  const bool local = origin == config::kPageOrigin && parsed->contains("foreignAncestor") &&
                     (*parsed)["foreignAncestor"] == false;
  door_.call(Caller{w.label, local}, std::move(cmd), std::move(args), std::move(settle));
}

void DesktopShell::run_page_plugin(const Caller& caller, const std::string& cmd, const Json& args,
                                   std::shared_ptr<PendingReply> pending) {
  ShellWindow* w = find_window(caller.label);
  if (!w) return pending->settle(false, kWindowClosed);
  auto grants = config::admit(ctx_.capabilities, cmd, config::Caller{w->label, w->label, caller.own_page});
  auto key = config::split_plugin_key(cmd);
  if (grants.empty() || !key) return pending->settle(false, command_not_allowed(cmd));
  try {
    plugins::PluginEnv env{ctx_, fs_scope_, *this, w->label, [this] { return current_links(); },
                           fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                       webkit_get_micro_version()),
                           *dispatcher_.platform().env};
    if (key->family == "resources" && key->command == "close" && args.is_object() && args.contains("rid") &&
        args["rid"].is_number_unsigned())
      close_resource(args["rid"].get<uint64_t>());
    if (auto work = plugins::defer_plugin(*key, args, env)) {
      run_off_ui_thread(cmd, std::move(*work), pending);
      return;
    }
    if (auto answer = plugins::run_plugin(*key, args, env)) {
      pending->settle(true, dump_json(*answer));
      return;
    }
    // Pictures named by file or given as bytes are read and decoded before the command runs, off
    // this thread.
    if (PictureInputs inputs = picture_inputs(*key, cmd, args); !inputs.empty()) {
      run_after_picture_reads(*key, cmd, args, std::move(grants), w->label, std::move(inputs), pending);
      return;
    }
    run_window_plugin(*key, cmd, args, grants, *w, pending);
  } catch (const CommandError& e) {
    pending->settle(false, e.what());
  } catch (const std::exception& e) {
    stderr_line(core::format(kCommandFailed, cmd, e.what()));
    pending->settle(false, kInternalError);
  }
}

// A picture file may be a pipe with no writer, a device or a huge file: the scope is judged here,
// where it changes, and the files are read on the runtime's blocking threads. Every picture is then
// decoded in a decoder process, whose answer this thread takes between its other events. The
// command then runs here, in the window it came from, with the pictures at hand.
void DesktopShell::run_after_picture_reads(const config::PluginKey& key, const std::string& full, const Json& args,
                                           std::vector<const config::CommandGrant*> grants, const std::string& caller,
                                           PictureInputs inputs, std::shared_ptr<PendingReply> pending) {
  auto run = [this, key, full, args, grants = std::move(grants), caller, pending,
              held = dispatcher_.count_in_flight()](PicturesRead read, std::optional<std::string> stopped) {
    (void)held;
    // Going away: the call is dropped, and answered as abandoned.
    if (!alive_->load()) return;
    if (stopped) return pending->settle(false, *stopped);
    ShellWindow* w = find_window(caller);
    if (!w) return pending->settle(false, kWindowClosed);
    pictures_read_ = &read;
    try {
      run_window_plugin(key, full, args, grants, *w, pending);
    } catch (const CommandError& e) {
      pending->settle(false, e.what());
    } catch (const std::exception& e) {
      stderr_line(core::format(kCommandFailed, full, e.what()));
      pending->settle(false, kInternalError);
    }
    pictures_read_ = nullptr;
  };
  if (inputs.files.empty()) {
    decode_pictures(decoders(), {}, std::move(inputs.bytes), std::move(run));
    return;
  }
  std::vector<PictureFile> wanted;
  wanted.reserve(inputs.files.size());
  for (const std::string& f : inputs.files) wanted.push_back(PictureFile{f, fs_scope_.check(f)});
  core::run_blocking_then(
      full, [wanted = std::move(wanted)] { return read_picture_file_bytes(wanted); },
      [this, bytes = std::move(inputs.bytes), run = std::move(run), pending](
          core::BlockingOutcome<std::vector<PictureFileBytes>>& outcome) mutable {
        auto files = std::make_shared<std::vector<PictureFileBytes>>();
        try {
          *files = outcome.get();
        } catch (const CommandError& e) {
          pending->settle(false, e.what());
          return;
        }
        post_to_main([this, files, bytes = std::move(bytes), run = std::move(run)]() mutable {
          if (!alive_->load()) return;
          decode_pictures(decoders(), std::move(*files), std::move(bytes), std::move(run));
        });
      });
}

// A file read waits on the disk (a slow or hung mount, a large file): it runs on the runtime's
// blocking threads and answers from there, so the window goes on meanwhile.
void DesktopShell::run_off_ui_thread(const std::string& cmd, plugins::DeferredPlugin work,
                                     std::shared_ptr<PendingReply> pending) {
  core::run_blocking_then(cmd, std::move(work),
                          [cmd, pending, held = dispatcher_.count_in_flight()](auto& outcome) {
                            (void)held;
                            try {
                              pending->settle(true, dump_json(outcome.get()));
                            } catch (const CommandError& e) {
                              pending->settle(false, e.what());
                            } catch (const std::exception& e) {
                              stderr_line(core::format(kCommandFailed, cmd, e.what()));
                              pending->settle(false, kInternalError);
                            }
                          });
}

// ---- schemes --------------------------------------------------------------------------------

namespace {

// The on-device model folder: the file streamed from the data folder, never the page fallback.
void serve_model_file(WebKitURISchemeRequest* req, const platform::Environment& env, std::string_view raw_path) {
  config::model_files::Opened file = config::model_files::open_request(env, raw_path);
  if (file.outcome != config::model_files::Outcome::Found) {
    const bool refused = file.outcome == config::model_files::Outcome::Refused;
    respond(req, config::model_files::http_status(file.outcome), "text/plain",
            refused ? config::model_files::kForbiddenText : config::model_files::kNotFoundText);
    return;
  }
  // The stream closes the descriptor.
  GObjectPtr<GInputStream> in(g_unix_input_stream_new(file.fd.release(), TRUE));
  GObjectPtr<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(file.size)));
  webkit_uri_scheme_response_set_status(r.get(), 200, nullptr);
  const std::string type(file.content_type);
  webkit_uri_scheme_response_set_content_type(r.get(), type.c_str());
  // Pages read the type from the headers (fetch); the response takes them over.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(r.get(), h);
  webkit_uri_scheme_request_finish_with_response(req, r.get());
}

}  // namespace

void DesktopShell::serve_page(WebKitURISchemeRequest* req) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const std::string origin = config::kPageOrigin;
  if (!(starts_with_ci(uri, origin + "/") || g_ascii_strcasecmp(uri.c_str(), origin.c_str()) == 0 ||
        starts_with_ci(uri, origin + "?") || starts_with_ci(uri, origin + "#"))) {
    respond(req, 404, "text/plain", "not found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  if (raw_path && raw_path == kFontFamiliesPath) {
    serve_font_families(req, uri);
    return;
  }
  // Still percent-encoded: the model folder's resolver decodes it once itself.
  if (raw_path && config::model_files::is_model_request(raw_path)) {
    serve_model_file(req, *dispatcher_.platform().env, raw_path);
    return;
  }
  std::string path = unescape(raw_path ? raw_path : "/");

  std::optional<testing::ServedFile> file;
  if (opts_.page_source) file = opts_.page_source(path);
  if (!file) {
    const config::assets::Asset* a = config::assets::resolve(path);
    if (!a) {
      respond(req, 404, "text/plain", "not found");
      return;
    }
    auto unpacked = config::assets::decompress(*a);
    if (!unpacked) {
      stderr_line(core::format(kAssetUnreadable, a->path, unpacked.error()));
      respond(req, 500, "text/plain", "asset unreadable");
      return;
    }
    file = testing::ServedFile{std::string(a->content_type), std::move(unpacked).value()};
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = std::move(file->body);
  if (file->content_type.rfind("text/html", 0) == 0) {
    std::vector<std::string_view> hashes;
    if (opts_.script_hashes) {
      for (const auto& h : *opts_.script_hashes) hashes.emplace_back(h);
    } else {
      for (auto h : config::assets::script_hashes()) hashes.push_back(h);
    }
    config::PreparedPage page = config::prepare_page(std::move(body), ctx_.config.security.csp, hashes);
    body = std::move(page.body);
    headers.emplace_back("Content-Security-Policy", page.csp);
  }
  respond(req, 200, file->content_type, std::move(body), headers);
}

// Which families of a font stack the window's engine takes (see font_families.hpp).
void DesktopShell::serve_font_families(WebKitURISchemeRequest* req, const std::string& uri) {
  std::optional<std::string> answer;
  if (const size_t q = uri.find('?'); q != std::string::npos) {
    std::string query = uri.substr(q + 1);
    query = query.substr(0, query.find('#'));
    GPtr<GHashTable, g_hash_table_unref> params(g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr));
    const auto* families = params ? static_cast<const char*>(g_hash_table_lookup(params.get(), "families")) : nullptr;
    if (families) answer = font_families_answer(families);
  }
  if (!answer) {
    respond(req, 400, "text/plain", core::format(kFontFamiliesNeeded, kMaxFontFamilies));
    return;
  }
  respond(req, 200, "application/json", std::move(*answer));
}

void DesktopShell::serve_asset(WebKitURISchemeRequest* req) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (!starts_with_ci(uri, std::string(config::kAssetScheme) + "://localhost/")) {
    respond(req, 404, "text/plain", "not found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string raw = raw_path ? raw_path : "/";
  if (!raw.empty() && raw[0] == '/') raw.erase(0, 1);
  std::string path = unescape(raw);
  if (path.empty() || path[0] != '/') path = "/" + path;
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", config::kPageOrigin}};
  auto admitted = asset_scope_.check(path);
  if (!admitted) {
    respond(req, 403, "text/plain", core::format(config::kForbiddenPath, path), cors);
    return;
  }
  if (asked_as_picture(req, *admitted)) {
    serve_picture_asset(req, *admitted, path, cors);
    return;
  }
  // Opened as the page's other file reads are: a pipe put there (or swapped in) is not waited for.
  struct stat st{};
  UniqueFd fd;
  try {
    fd = plugins::open_regular(*admitted, path, st);
  } catch (const CommandError& e) {
    respond(req, 404, "text/plain", e.what(), cors);
    return;
  }
  // Reads of the file block as usual; the stream closes the descriptor.
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  GObjectPtr<GInputStream> in(g_unix_input_stream_new(fd.release(), TRUE));
  GCharPtr ctype(g_content_type_guess(admitted->c_str(), nullptr, 0, nullptr));
  GCharPtr mime(ctype ? g_content_type_get_mime_type(ctype.get()) : nullptr);
  GObjectPtr<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(G_INPUT_STREAM(in.get()), st.st_size));
  webkit_uri_scheme_response_set_status(r.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(r.get(), mime ? mime.get() : "application/octet-stream");
  // The response takes the headers over.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : cors) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r.get(), h);
  webkit_uri_scheme_request_finish_with_response(req, r.get());
}

// Whether the page asks for a file as a picture (an <img>, a CSS image: the web view says so in the
// request's Accept header) or the file is named as one.
bool DesktopShell::asked_as_picture(WebKitURISchemeRequest* req, const std::string& file) {
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    const char* accept = soup_message_headers_get_one(h, "Accept");
    if (accept && g_str_has_prefix(accept, "image/")) return true;
  }
  GCharPtr ctype(g_content_type_guess(file.c_str(), nullptr, 0, nullptr));
  GCharPtr mime(ctype ? g_content_type_get_mime_type(ctype.get()) : nullptr);
  return mime && g_str_has_prefix(mime.get(), "image/");
}

// A picture is served within the bounds of the pictures the shell decodes itself: a regular file of
// at most 32 MiB in a format whose canvas and frames declare no more pixels than a picture may hold. The file is read
// and its header judged on a blocking thread; the page is answered here once that is done.
void DesktopShell::serve_picture_asset(WebKitURISchemeRequest* req, const std::string& file, const std::string& path,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string type;
  };
  g_object_ref(req);
  core::run_blocking_then(
      "asset picture",
      [file, path]() {
        Answer a;
        try {
          a.body = plugins::read_regular(file, path, plugins::kMaxPictureFileBytes, false);
        } catch (const CommandError& e) {
          const bool large = e.what() == core::format(plugins::kFileTooLarge, path, plugins::kMaxPictureFileBytes);
          return Answer{large ? 413u : 404u, e.what(), "text/plain"};
        }
        // The page's engine decodes what it is given by its bytes, whatever the file is called: a
        // picture is served only once its canvas and every frame are known to be within bounds.
        const auto header = read_picture_header(a.body);
        if (!header) return Answer{415, core::format(kPictureNotSized, path), "text/plain"};
        if (auto past = size_past_bounds(*header)) return Answer{413, picture_too_large_text(*past), "text/plain"};
        a.type = header->mime;
        return a;
      },
      [this, req, headers = std::move(headers)](core::BlockingOutcome<Answer>& outcome) mutable {
        auto answer = std::make_shared<Answer>();
        try {
          *answer = outcome.get();
        } catch (const CommandError& e) {
          *answer = Answer{500, e.what(), "text/plain"};
        }
        post_to_main([req, answer, headers = std::move(headers), alive = alive_] {
          if (alive->load()) respond(req, answer->status, answer->type, std::move(answer->body), headers);
          g_object_unref(req);
        });
      });
}

// ---- test control ---------------------------------------------------------------------------

void DesktopShell::open_window(const std::string& label, const std::string& url, bool visible) {
  create_window(label, url, nullptr, visible);
}

void DesktopShell::load_uri(const std::string& label, const std::string& uri) {
  if (ShellWindow* w = find_window(label)) webkit_web_view_load_uri(w->view, uri.c_str());
}

void DesktopShell::close_window(const std::string& label) {
  if (ShellWindow* w = find_window(label)) gtk_widget_destroy(w->window);
}

void DesktopShell::run_js(const std::string& label, const std::string& body,
                          std::function<void(bool ok, std::string text)> done) {
  ShellWindow* w = find_window(label);
  if (!w) {
    done(false, core::format(kNoWindow, label));
    return;
  }
  auto holder = std::make_unique<std::function<void(bool, std::string)>>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> cb(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GErrorPtr err;
        GObjectPtr<JSCValue> v(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, err.out()));
        if (!v) {
          (*cb)(false, err ? err.message() : "script failed");
          return;
        }
        GCharPtr json(jsc_value_to_json(v.get(), 0));
        (*cb)(true, json ? json.get() : "null");
      },
      holder.release());
}

unsigned long DesktopShell::x11_window(const std::string& label) {
  ShellWindow* w = find_window(label);
  if (!w) return 0;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!gw) return 0;
  return x11_window_id(gw);
}

std::vector<std::string> DesktopShell::current_links() {
  MutexLock lock(links_mu_);
  return links_;
}

void DesktopShell::quit(int code) {
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_.get()));
}

void DesktopShell::restart() {
  // The same program file and arguments in place of this one, once the run has ended as quitting
  // ends it (calls finished, streams told to end, stores closed); the bus name is released with
  // the old image's connection, so the new image becomes the running instance. The file is named
  // by the path it was started from: after an update /proc/self/exe would still name the
  // replaced image.
  control().request_restart({program_path_.empty() ? std::string("/proc/self/exe") : program_path_, argv_});
  quit(0);
}

int run_desktop(int argc, char** argv, const config::AppContext& ctx, const CommandTable& table, ManagedState& state,
                platform::Platform& platform, SetupHook setup, std::function<void(AppHandle&)> on_summon,
                RunControl* control) {
  shell::testing::Options opts;
  opts.unique = true;
  opts.control = control;
  opts.setup = std::move(setup);
  opts.on_summon = std::move(on_summon);
  // Its calls in flight and the background threads end when run() returns.
  auto sh = std::make_unique<shell::DesktopShell>(ctx, table, state, platform, std::move(opts), true);
  return sh->run(argc, argv);
}

namespace testing {

int run(int argc, char** argv, const config::AppContext& ctx, const CommandTable& table, ManagedState& state,
        platform::Platform& platform, Options opts) {
  // Its calls in flight and the background threads end when run() returns.
  auto sh = std::make_unique<DesktopShell>(ctx, table, state, platform, std::move(opts), false);
  return sh->run(argc, argv);
}

}  // namespace testing

}  // namespace velmo::shell
