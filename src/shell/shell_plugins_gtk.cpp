// Built-in commands that need the desktop: file and message dialogs, handing addresses to the
// system, ending or restarting the process. Everything else the table grants but this platform
// does not offer answers "{} is not supported on this platform".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/error.hpp"
#include "shell/desktop.hpp"
#include "plugins/plugins.hpp"

namespace velmo::shell {

namespace {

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

void set_default_path(GtkFileChooser* chooser, const std::string& p, bool save) {
  if (p.empty()) return;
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
  set_default_path(chooser, opt_string(options, "defaultPath"), save);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), call.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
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

void DesktopShell::run_window_plugin(const config::PluginKey& key, const std::string& full, const Json& args,
                                     const std::vector<const config::CommandGrant*>& grants, ShellWindow& caller,
                                     std::shared_ptr<PendingReply> reply) {
  const std::string& c = key.command;
  if (key.family == "dialog") {
    if (c == "open" || c == "save") return file_dialog(*this, caller, args, c == "save", std::move(reply));
    if (c == "message") return message_dialog(caller, full, args, std::move(reply));
  }
  if (key.family == "shell" && c == "open") {
    ArgReader a(args, full);
    std::string target = a.text("path");
    if (!plugins::shell_open_allowed(target)) fail(fmt::format(plugins::kShellOpenRefused, target));
    GErrorPtr err;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, err.out()))
      fail(fmt::format("failed to open {}: {}", target, err ? err.message() : "no handler"));
    reply->settle(true, "null");
    return;
  }
  if (key.family == "process") {
    if (c == "exit") {
      ArgReader a(args, full);
      int code = a.opt("code", val::i32).value_or(0);
      // The loop ends and main returns `code` once the calls in flight and the background threads
      // have finished. The program's own pages are going away and get no answer.
      if (!product_) reply->settle(true, "null");
      quit(code);
      return;
    }
    if (c == "restart") {
      std::vector<char*> av;
      for (auto& s : argv_) av.push_back(s.data());
      av.push_back(nullptr);
      std::fflush(nullptr);
      // The same program file and arguments in place of this one; the bus name is released with
      // the old image's connection, so the new image becomes the running instance. The file is
      // named by the path it was started from: after an update /proc/self/exe would still name
      // the replaced image.
      std::string program = program_path_.empty() ? std::string("/proc/self/exe") : program_path_;
      ::execv(program.c_str(), av.data());
      fail(fmt::format("restart failed: {}", std::strerror(errno)));
    }
  }
  if (key.family == "image") {
    if (auto answer = run_image_family(key, full, args)) {
      reply->settle(true, dump_json(*answer));
      return;
    }
  }
  if (key.family == "menu") {
    if (auto answer = run_menu_family(key, full, args, caller)) {
      trays_menus_changed();
      reply->settle(true, dump_json(*answer));
      return;
    }
  }
  if (key.family == "global-shortcut") {
    if (auto answer = run_shortcut_family(key, full, args, caller)) {
      reply->settle(true, dump_json(*answer));
      return;
    }
  }
  if (key.family == "tray") {
    if (auto answer = run_tray_family(key, full, args, caller)) {
      reply->settle(true, dump_json(*answer));
      return;
    }
  }
  if (key.family == "window" || key.family == "webview") {
    if (auto answer = run_window_family(key, full, args, caller, reply)) {
      reply->settle(true, dump_json(*answer));
      return;
    }
  }
  if (key.family == "http" || key.family == "updater" || key.family == "notification")
    return run_net_plugin(key, full, args, grants, caller.label, std::move(reply));
  fail(plugins::not_supported(full));
}

}  // namespace velmo::shell
