// Built-in commands that need the desktop: file and message dialogs, handing addresses to the
// system, ending or restarting the process. Everything else the table grants but this platform
// does not offer answers "{} is not supported on this platform".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "plugins/handler_table.hpp"
#include "core/format.hpp"
#include "core/paths.hpp"
#include "platform/opener.hpp"
#include "shell/desktop.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kOpenFailed = "failed to open {}: {}";
constexpr const char* kPageChooserTitle = "Choose a File";
constexpr const char* kPageChooserTitleMany = "Choose Files";

const Json* opt_field(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string opt_string(const Json& obj, const char* name) {
  const Json* v = opt_field(obj, name);
  return (v && v->is_string()) ? v->get<std::string>() : std::string();
}

bool opt_bool(const Json& obj, const char* name) {
  const Json* v = opt_field(obj, name);
  return v && v->is_boolean() && v->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  const Json* filters = opt_field(options, "filters");
  if (!filters || !filters->is_array()) return;
  for (const Json& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* ff = gtk_file_filter_new();
    std::string name = opt_string(f, "name");
    if (!name.empty()) gtk_file_filter_set_name(ff, name.c_str());
    if (const Json* exts = opt_field(f, "extensions"); exts && exts->is_array()) {
      for (const Json& e : *exts)
        if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

// With no folder given, GTK opens on "Recent", which is empty on a fresh desktop: the home folder
// is where a person starts looking.
void open_at_home(GtkFileChooser* chooser, const std::string& home) {
  if (!home.empty() && g_file_test(home.c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, home.c_str());
}

void set_default_path(GtkFileChooser* chooser, const std::string& p, bool save, const std::string& home) {
  if (p.empty()) {
    open_at_home(chooser, home);
    return;
  }
  if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (save) {
    GCharPtr dir(g_path_get_dirname(p.c_str()));
    GCharPtr base(g_path_get_basename(p.c_str()));
    if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir.get());
    gtk_file_chooser_set_current_name(chooser, base.get());
  } else {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

struct ChooserCall {
  DesktopShell* shell;
  std::shared_ptr<PendingReply> reply;
  bool save = false, directory = false, multiple = false, recursive = false;
};

void free_string_list(GSList* l) { g_slist_free_full(l, g_free); }

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  // The dialog's creation reference, handed over by file_dialog.
  GObjectPtr<GtkNativeDialog> own(dialog);
  OJson answer(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> picked;
    GPtr<GSList, free_string_list> files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    for (GSList* l = files.get(); l; l = l->next) picked.emplace_back(static_cast<char*>(l->data));
    // What the user picked becomes reachable through the fs commands for the rest of the run.
    for (const auto& p : picked) {
      if (call->directory) call->shell->fs_scope().allow_directory(p, call->recursive);
      else call->shell->fs_scope().allow_file(p);
    }
    if (call->multiple && !call->save) answer = OJson(picked);
    else if (!picked.empty()) answer = OJson(picked.front());
  }
  call->reply->settle(true, dump_json(answer));
}

void file_dialog(DesktopShell& shell, ShellWindow& caller, const Json& args, bool save,
                 std::shared_ptr<PendingReply> reply) {
  const Json* o = opt_field(args, "options");
  const Json& options = o ? *o : args;
  auto call = std::make_unique<ChooserCall>();
  call->shell = &shell;
  call->reply = std::move(reply);
  call->save = save;
  call->directory = !save && opt_bool(options, "directory");
  call->multiple = !save && opt_bool(options, "multiple");
  call->recursive = opt_bool(options, "recursive");
  std::string title = opt_string(options, "title");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : call->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                        GTK_WINDOW(caller.window), action,
                                                        save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  set_default_path(chooser, opt_string(options, "defaultPath"), save, paths::home_dir(*shell.platform().env));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), call.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

struct PageChooser {
  GObjectPtr<WebKitFileChooserRequest> request;
  GWeakRef view;
};

void on_page_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PageChooser> call(static_cast<PageChooser*>(data));
  GObjectPtr<GtkNativeDialog> own(dialog);
  if (response == GTK_RESPONSE_ACCEPT) {
    GPtr<GSList, free_string_list> files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    std::vector<const gchar*> names;
    for (GSList* l = files.get(); l; l = l->next) names.push_back(static_cast<const gchar*>(l->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(call->request.get(), names.data());
  } else {
    webkit_file_chooser_request_cancel(call->request.get());
  }
  // The keyboard goes back to the page, which has put its own focus where the user goes on (the
  // message box, not the button that opened the dialog); without this the next keys may reach no
  // window, or the window but not the page.
  GObjectPtr<GtkWidget> view(static_cast<GtkWidget*>(g_weak_ref_get(&call->view)));
  g_weak_ref_clear(&call->view);
  if (!view) return;
  GtkWidget* top = gtk_widget_get_toplevel(view.get());
  if (gtk_widget_is_toplevel(top)) gtk_window_present(GTK_WINDOW(top));
  gtk_widget_grab_focus(view.get());
}

struct MessageCall {
  std::shared_ptr<PendingReply> reply;
  std::vector<std::pair<int, std::string>> labels;  // response id -> answer text
};

void message_dialog(ShellWindow& caller, const std::string& key, const Json& args,
                    std::shared_ptr<PendingReply> reply) {
  ArgReader a(args, key);
  std::string message = a.text("message");
  std::string title = opt_string(args, "title");
  std::string kind = opt_string(args, "kind");
  std::string buttons = opt_string(args, "buttons");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;

  auto call = std::make_unique<MessageCall>();
  call->reply = std::move(reply);
  if (buttons == "OkCancel") call->labels = {{GTK_RESPONSE_CANCEL, "Cancel"}, {GTK_RESPONSE_OK, "Ok"}};
  else if (buttons == "YesNo") call->labels = {{GTK_RESPONSE_NO, "No"}, {GTK_RESPONSE_YES, "Yes"}};
  else if (buttons == "YesNoCancel")
    call->labels = {{GTK_RESPONSE_CANCEL, "Cancel"}, {GTK_RESPONSE_NO, "No"}, {GTK_RESPONSE_YES, "Yes"}};
  else call->labels = {{GTK_RESPONSE_OK, "Ok"}};

  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(caller.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        title.empty() ? message.c_str() : title.c_str());
  if (!title.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  for (const auto& [id, label] : call->labels) gtk_dialog_add_button(GTK_DIALOG(d), label.c_str(), id);
  gtk_dialog_set_default_response(GTK_DIALOG(d), call->labels.back().first);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                     std::unique_ptr<MessageCall> c(static_cast<MessageCall*>(data));
                     // Closing the dialog counts as its cancelling button (or the only one).
                     std::string answer = c->labels.front().second;
                     for (const auto& [id, label] : c->labels)
                       if (id == response) answer = label;
                     c->reply->settle(true, dump_json(OJson(answer)));
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   call.release());
  gtk_widget_show(d);
}

}  // namespace

gboolean run_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, const std::string& home) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const bool many = webkit_file_chooser_request_get_select_multiple(request);
  GtkFileChooserNative* d = gtk_file_chooser_native_new(many ? kPageChooserTitleMany : kPageChooserTitle, parent,
                                                        GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, many);
  if (GtkFileFilter* accept = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, accept);
  const gchar* const* chosen = webkit_file_chooser_request_get_selected_files(request);
  if (chosen && chosen[0]) gtk_file_chooser_set_filename(chooser, chosen[0]);
  else open_at_home(chooser, home);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  // The dialog's creation reference and one on the request go to the response, which answers the
  // page either way.
  auto call = std::make_unique<PageChooser>();
  call->request.reset(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)));
  g_weak_ref_init(&call->view, view);
  g_signal_connect(d, "response", G_CALLBACK(on_page_chooser_response), call.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  return TRUE;
}

void DesktopShell::run_window_plugin(const config::PluginKey& key, const std::string& full, const Json& args,
                                     const std::vector<const config::CommandGrant*>& grants, ShellWindow& caller,
                                     std::shared_ptr<PendingReply> reply) {
  // One call of a family that needs the desktop. A family answers or settles the reply itself, or
  // leaves a command it does not offer to the "not supported" answer below.
  struct Call {
    DesktopShell& shell;
    const config::PluginKey& key;
    const std::string& full;
    const Json& args;
    const std::vector<const config::CommandGrant*>& grants;
    ShellWindow& caller;
    std::shared_ptr<PendingReply>& reply;
    // Settles the answer of a family that offers the command; false when it does not.
    bool answer(const std::optional<OJson>& value) {
      if (!value) return false;
      reply->settle(true, dump_json(*value));
      return true;
    }
  };
  using Family = bool (*)(Call&);
  constexpr Family net = [](Call& c) {
    c.shell.run_net_plugin(c.key, c.full, c.args, c.grants, c.caller.label, std::move(c.reply));
    return true;
  };
  static const plugins::HandlerTable<Family> families = {
      {"dialog",
       [](Call& c) {
         const std::string& cmd = c.key.command;
         if (cmd == "open" || cmd == "save") file_dialog(c.shell, c.caller, c.args, cmd == "save", std::move(c.reply));
         else if (cmd == "message") message_dialog(c.caller, c.full, c.args, std::move(c.reply));
         else return false;
         return true;
       }},
      {"shell",
       [](Call& c) {
         if (c.key.command != "open") return false;
         ArgReader a(c.args, c.full);
         std::string target = a.text("path");
         if (!plugins::shell_open_allowed(target)) fail(core::format(plugins::kShellOpenRefused, target));
         if (Status opened = c.shell.platform().opener->open_uri(target); !opened)
           fail(core::format(kOpenFailed, target, opened.error()));
         c.reply->settle(true, "null");
         return true;
       }},
      {"process",
       [](Call& c) {
         if (c.key.command == "exit") {
           ArgReader a(c.args, c.full);
           int code = a.opt("code", val::i32).value_or(0);
           // The loop ends and main returns `code` once the calls in flight and the background threads
           // have finished. The program's own pages are going away and get no answer.
           if (!c.shell.product_) c.reply->settle(true, "null");
           c.shell.quit(code);
           return true;
         }
         if (c.key.command != "restart") return false;
         // Ends the run as exit does; the program starts again once everything has closed. The
         // program's own pages are going away and get no answer.
         if (!c.shell.product_) c.reply->settle(true, "null");
         c.shell.restart();
         return true;
       }},
      {"image", [](Call& c) { return c.answer(c.shell.run_image_family(c.key, c.full, c.args)); }},
      {"menu",
       [](Call& c) {
         auto value = c.shell.run_menu_family(c.key, c.full, c.args, c.caller);
         if (value) c.shell.trays_menus_changed();
         return c.answer(value);
       }},
      {"global-shortcut", [](Call& c) { return c.shell.run_shortcut_family(c.key, c.full, c.args, c.caller, c.reply); }},
      {"tray", [](Call& c) { return c.answer(c.shell.run_tray_family(c.key, c.full, c.args, c.caller)); }},
      {"window", [](Call& c) { return c.answer(c.shell.run_window_family(c.key, c.full, c.args, c.caller, c.reply)); }},
      {"webview", [](Call& c) { return c.answer(c.shell.run_window_family(c.key, c.full, c.args, c.caller, c.reply)); }},
      {"http", net},
      {"updater", net},
      {"notification", net},
  };
  Call call{*this, key, full, args, grants, caller, reply};
  const Family* family = families.find(key.family);
  if (!family || !(*family)(call)) fail(plugins::not_supported(full));
}

}  // namespace velmo::shell
