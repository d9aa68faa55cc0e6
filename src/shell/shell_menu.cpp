// The application menu in GTK: a menu bar model with application actions. Own items forward their
// id to the pages; standard items do their usual work on the active window.
#include <fmt/format.h>

#include "core/format.hpp"
#include "shell/menu.hpp"
#include "shell/desktop.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kUnusableAccelerator = "menu item {}: unusable accelerator {}";

// Standard items with a Linux counterpart. Services, Hide Others and Show All have none and are
// left out of the bar.
constexpr StandardAction kStandard[] = {
    {menu::Standard::About, "about", menu::kAboutTitle, ""},
    {menu::Standard::Hide, "hide", "Hide Velmo Agent", ""},
    {menu::Standard::Quit, "quit", "Quit Velmo Agent", "<Control>q"},
    {menu::Standard::Undo, "undo", "Undo", "<Control>z"},
    {menu::Standard::Redo, "redo", "Redo", "<Control><Shift>z"},
    {menu::Standard::Cut, "cut", "Cut", "<Control>x"},
    {menu::Standard::Copy, "copy", "Copy", "<Control>c"},
    {menu::Standard::Paste, "paste", "Paste", "<Control>v"},
    {menu::Standard::SelectAll, "select-all", "Select All", "<Control>a"},
    {menu::Standard::Fullscreen, "fullscreen", "Toggle Full Screen", "F11"},
    {menu::Standard::Minimize, "minimize", "Minimize", "<Control>m"},
    {menu::Standard::Maximize, "maximize", "Zoom", ""},
    // Ctrl+W belongs to the own item close_session.
    {menu::Standard::CloseWindow, "close-window", "Close Window", "<Control><Shift>w"},
};

// A text field of a page's About details, or empty.
std::string detail(const Json& d, const char* key) {
  return d.is_object() && d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : std::string();
}

void run_standard(DesktopShell& shell, const std::string& name) {
  ShellWindow* w = shell.active_window();
  GtkWindow* win = w ? GTK_WINDOW(w->window) : nullptr;
  auto edit = [&](const char* command) {
    if (w) webkit_web_view_execute_editing_command(w->view, command);
  };
  if (name == "about") shell.show_about(Json(nullptr));
  else if (name == "hide") {
    for (GList* l = gtk_application_get_windows(shell.gtk_app()); l; l = l->next) gtk_window_iconify(GTK_WINDOW(l->data));
  } else if (name == "quit") g_application_quit(G_APPLICATION(shell.gtk_app()));
  else if (name == "undo") edit(WEBKIT_EDITING_COMMAND_UNDO);
  else if (name == "redo") edit(WEBKIT_EDITING_COMMAND_REDO);
  else if (name == "cut") edit(WEBKIT_EDITING_COMMAND_CUT);
  else if (name == "copy") edit(WEBKIT_EDITING_COMMAND_COPY);
  else if (name == "paste") edit(WEBKIT_EDITING_COMMAND_PASTE);
  else if (name == "select-all") edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (!win) return;
  else if (name == "fullscreen") {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    if (full) gtk_window_unfullscreen(win);
    else gtk_window_fullscreen(win);
  } else if (name == "minimize") gtk_window_iconify(win);
  else if (name == "maximize") {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
  } else if (name == "close-window") gtk_window_close(win);
}

}  // namespace

const StandardAction* standard_action(menu::Standard k) {
  for (const auto& s : kStandard)
    if (s.kind == k) return &s;
  return nullptr;
}

void DesktopShell::show_about(const Json& details) {
  ShellWindow* w = active_window();
  GtkWidget* d = gtk_about_dialog_new();
  GtkAboutDialog* a = GTK_ABOUT_DIALOG(d);
  const std::string name = detail(details, "name"), version = detail(details, "version"),
                    short_version = detail(details, "shortVersion");
  gtk_about_dialog_set_program_name(a, name.empty() ? menu::kAboutName : name.c_str());
  if (!details.is_object()) gtk_about_dialog_set_version(a, menu::kAboutVersion);
  else if (!version.empty()) gtk_about_dialog_set_version(a, version.c_str());
  else if (!short_version.empty()) gtk_about_dialog_set_version(a, short_version.c_str());
  gtk_about_dialog_set_logo_icon_name(a, nullptr);
  if (details.is_object()) {
    if (auto v = detail(details, "comments"); !v.empty()) gtk_about_dialog_set_comments(a, v.c_str());
    if (auto v = detail(details, "copyright"); !v.empty()) gtk_about_dialog_set_copyright(a, v.c_str());
    if (auto v = detail(details, "license"); !v.empty()) gtk_about_dialog_set_license(a, v.c_str());
    if (auto v = detail(details, "website"); !v.empty()) gtk_about_dialog_set_website(a, v.c_str());
    if (auto v = detail(details, "websiteLabel"); !v.empty()) gtk_about_dialog_set_website_label(a, v.c_str());
    if (details.contains("authors") && details["authors"].is_array()) {
      std::vector<std::string> names;
      for (const Json& n : details["authors"])
        if (n.is_string()) names.push_back(n.get<std::string>());
      std::vector<const char*> list;
      for (const auto& n : names) list.push_back(n.c_str());
      list.push_back(nullptr);
      if (!names.empty()) gtk_about_dialog_set_authors(a, list.data());
    }
  }
  if (w) gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(w->window));
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(d);
}

void DesktopShell::install_standard_actions() {
  for (const auto& s : kStandard) {
    GObjectPtr<GSimpleAction> a(g_simple_action_new(s.action, nullptr));
    g_signal_connect(a.get(), "activate", G_CALLBACK(+[](GSimpleAction* act, GVariant*, gpointer self) {
                       run_standard(*static_cast<DesktopShell*>(self), g_action_get_name(G_ACTION(act)));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(a.get()));
  }
}

Status DesktopShell::install_menu() {
  GActionMap* map = G_ACTION_MAP(app_.get());

  GObjectPtr<GSimpleAction> own(g_simple_action_new("menu", G_VARIANT_TYPE_STRING));
  g_signal_connect(own.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self) {
                     if (!param) return;
                     menu::forward_menu_event(*static_cast<DesktopShell*>(self), g_variant_get_string(param, nullptr));
                   }),
                   this);
  g_action_map_add_action(map, G_ACTION(own.get()));

  struct Accel {
    std::string action, accel;
  };
  std::vector<Accel> accels;
  GObjectPtr<GMenu> bar(g_menu_new());
  std::optional<std::string> error;  // the first unusable accelerator
  for (const menu::Submenu& m : menu::app_menu()) {
    GObjectPtr<GMenu> sub(g_menu_new());
    GObjectPtr<GMenu> section(g_menu_new());
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
        g_menu_append_section(sub.get(), nullptr, G_MENU_MODEL(section.get()));
      section.reset(g_menu_new());
    };
    for (const menu::Entry& e : m.entries) {
      if (e.kind == menu::Entry::Separator) {
        flush();
      } else if (e.kind == menu::Entry::Own) {
        std::string action = fmt::format("app.menu::{}", e.id);
        g_menu_append(section.get(), std::string(e.title).c_str(), action.c_str());
        if (!e.accel.empty()) {
          std::string gtk = menu::to_gtk_accelerator(e.accel);
          guint key = 0;
          GdkModifierType mods{};
          if (!gtk.empty()) gtk_accelerator_parse(gtk.c_str(), &key, &mods);
          if (key == 0 && !error) error = core::format(kUnusableAccelerator, e.id, e.accel);
          accels.push_back({action, gtk});
        }
      } else if (const StandardAction* s = standard_action(e.standard)) {
        std::string action = fmt::format("app.{}", s->action);
        std::string title = e.title.empty() ? std::string(s->title) : std::string(e.title);
        g_menu_append(section.get(), title.c_str(), action.c_str());
        if (*s->accel) accels.push_back({action, s->accel});
      }
    }
    flush();
    g_menu_append_submenu(bar.get(), std::string(m.title).c_str(), G_MENU_MODEL(sub.get()));
  }
  if (error) return Status::error(*error);
  builtin_accels_.clear();
  for (const auto& a : accels) builtin_accels_.emplace_back(a.action, a.accel);
  builtin_accels_on_ = false;
  set_builtin_accels(true);
  // Replaces whatever menu the application had.
  menubar_model_.reset(G_MENU_MODEL(bar.release()));
  for (auto& [_, w] : windows_) attach_menubar(*w);
  return Status::ok();
}

void DesktopShell::attach_menubar(ShellWindow& w) {
  // The application menu's bar sits in the configured window; the overlay and other windows share
  // its accelerators but show no bar of their own unless a page gives them a window menu. A page
  // menu closed since falls back to what was there before it.
  if (w.bar_menu && !menus_.contains(*w.bar_menu)) w.bar_menu.reset();
  if (app_bar_menu_ && !menus_.contains(*app_bar_menu_)) app_bar_menu_.reset();
  const bool app_bar = w.label == config::kMainLabel;
  const std::optional<uint64_t> page = w.bar_menu ? w.bar_menu : app_bar ? app_bar_menu_ : std::nullopt;
  if (w.menubar) gtk_widget_destroy(w.menubar);
  w.menubar = nullptr;
  if (w.bar_accels) gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.bar_accels.get());
  w.bar_accels.reset();
  // A page menu in `main` replaces the built-in one, accelerators included.
  if (app_bar) set_builtin_accels(!page);
  if (page) {
    w.bar_accels.reset(gtk_accel_group_new());
    gtk_window_add_accel_group(GTK_WINDOW(w.window), w.bar_accels.get());
    w.menubar = menu_fill(gtk_menu_bar_new(), *page, w.bar_accels.get());
  } else if (app_bar && menubar_model_) {
    w.menubar = gtk_menu_bar_new_from_model(menubar_model_.get());
  }
  if (!w.menubar) return;
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);  // above a notice about the page
  gtk_widget_show_all(w.menubar);
}

void DesktopShell::set_builtin_accels(bool on) {
  if (on == builtin_accels_on_) return;
  builtin_accels_on_ = on;
  for (const auto& [action, accel] : builtin_accels_) {
    const char* list[] = {accel.c_str(), nullptr};
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(app_.get(), action.c_str(), on ? list : none);
  }
}

void DesktopShell::menus_changed() {
  trays_menus_changed();
  if (bars_refresh_) return;
  // Deferred: the bar's own item may be what changed the menu, and the bar must outlive its signal.
  bars_refresh_ = g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* self = static_cast<DesktopShell*>(p);
        self->bars_refresh_ = 0;
        for (auto& [_, w] : self->windows_)
          if (w->bar_menu || (self->app_bar_menu_ && w->label == config::kMainLabel)) self->attach_menubar(*w);
        return G_SOURCE_REMOVE;
      },
      this);
}

bool DesktopShell::activate_action(const std::string& name, const std::optional<std::string>& target) {
  GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app_.get()), name.c_str());
  if (!a) return false;
  GVariant* param = target ? g_variant_new_string(target->c_str()) : nullptr;
  g_action_activate(a, param);
  return true;
}

std::vector<std::string> DesktopShell::accels_for(const std::string& detailed_action) {
  std::vector<std::string> out;
  GPtr<gchar*, g_strfreev> list(gtk_application_get_accels_for_action(app_.get(), detailed_action.c_str()));
  for (gchar** p = list.get(); p && *p; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace velmo::shell
