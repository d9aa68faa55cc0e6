// A window whose page process ended on its own (it crashed, or the system ended it): the page is
// loaded again and the window says so once; when it keeps ending within a short time the window
// shows an error screen instead of starting it again and again, with a button to try again.
#include <chrono>

#include "core/format.hpp"
#include "core/log.hpp"
#include "shell/desktop.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kPageReloaded = "The page stopped unexpectedly and was loaded again.";
constexpr const char* kPageFailedTitle = "This page keeps stopping";
constexpr const char* kPageFailedBody =
    "Its page process ended {} times within {} seconds, so it is not started again on its own. "
    "Try again, or restart the program if it keeps happening.";
constexpr const char* kTryAgain = "_Try Again";
constexpr const char* kDismiss = "_Dismiss";
constexpr const char* kEndedReload = "[shell] the page process of window {} ended ({}); loading the page again";
constexpr const char* kEndedGiveUp =
    "[shell] the page process of window {} ended ({}), {} times within {} s; not loading the page again";
constexpr const char* kReasonCrashed = "it crashed";
constexpr const char* kReasonMemory = "it went over its memory limit";
constexpr const char* kReasonOther = "for an unknown reason";

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return kReasonCrashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return kReasonMemory;
    default:
      return kReasonOther;
  }
}

// Loads the window's page again: the address it showed, else the one it opened with.
void load_again(ShellWindow& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri && *uri) webkit_web_view_reload(w.view);
  else webkit_web_view_load_uri(w.view, w.url.c_str());
}

}  // namespace

void DesktopShell::watch_page_process(ShellWindow& w) {
  // The view may outlive the window's record: the handler finds the record again by label and view.
  struct Watch {
    DesktopShell* shell;
    std::string label;
  };
  g_signal_connect_data(
      w.view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        watch->shell->page_process_ended(watch->label, view, reason);
      }),
      new Watch{this, w.label}, +[](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags{});
}

void DesktopShell::page_process_ended(const std::string& label, WebKitWebView* view,
                                      WebKitWebProcessTerminationReason reason) {
  // The shell ends the processes of views it drops itself.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  ShellWindow* w = find_window(label);
  if (w && w->view != view) w = nullptr;
  if (!w) {
    for (auto& [_, p] : prepared_)
      if (p->view == view) w = p.get();
  }
  if (!w) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(w->page_ends, [&](auto t) { return now - t > kPageEndSpan; });
  w->page_ends.push_back(now);
  const int span_s = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kPageEndSpan).count());
  if (w->page_ends.size() >= kPageEndLimit) {
    stderr_line(core::format(kEndedGiveUp, label, reason_text(reason), w->page_ends.size(), span_s));
    w->page_failed = true;
    // No page is left to hear its global shortcuts.
    drop_page_shortcuts(label);
    show_page_failed(*w);
    return;
  }
  stderr_line(core::format(kEndedReload, label, reason_text(reason)));
  load_again(*w);
  show_page_notice(*w);
}

void DesktopShell::show_page_notice(ShellWindow& w) {
  if (!w.box) return;  // a view still waiting for its window
  if (!w.page_notice) {
    GtkWidget* bar = gtk_info_bar_new();
    gtk_widget_set_name(bar, testing::kPageNoticeWidget);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
    gtk_info_bar_add_button(GTK_INFO_BAR(bar), kDismiss, GTK_RESPONSE_CLOSE);
    GtkWidget* text = gtk_label_new(kPageReloaded);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), text);
    g_signal_connect(bar, "response", G_CALLBACK(+[](GtkInfoBar* b, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(b)); }),
                     nullptr);
    // Shown only when there is something to say, whatever shows the window's other widgets.
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_widget_show(text);
    gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
    // Below the menu bar, above the page.
    gtk_box_reorder_child(GTK_BOX(w.box), bar, w.menubar ? 1 : 0);
    w.page_notice = bar;
  }
  // One notice, however often the page is loaded again while it shows.
  gtk_widget_show(w.page_notice);
}

void DesktopShell::show_page_failed(ShellWindow& w) {
  if (!w.box) return;  // create_window shows it once the window exists
  if (w.page_notice) gtk_widget_hide(w.page_notice);
  if (!w.page_error) {
    GtkWidget* screen = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(screen, testing::kPageErrorWidget);
    gtk_widget_set_valign(screen, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(screen, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(screen, 24);
    gtk_widget_set_margin_end(screen, 24);
    GtkWidget* title = gtk_label_new(nullptr);
    GCharPtr markup(g_markup_printf_escaped("<big><b>%s</b></big>", kPageFailedTitle));
    gtk_label_set_markup(GTK_LABEL(title), markup.get());
    const int span_s = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kPageEndSpan).count());
    GtkWidget* body = gtk_label_new(core::format(kPageFailedBody, kPageEndLimit, span_s).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(body), 60);
    gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
    GtkWidget* again = gtk_button_new_with_mnemonic(kTryAgain);
    gtk_widget_set_halign(again, GTK_ALIGN_CENTER);
    struct Retry {
      DesktopShell* shell;
      std::string label;
    };
    g_signal_connect_data(
        again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* r = static_cast<Retry*>(data);
          if (ShellWindow* sw = r->shell->find_window(r->label)) r->shell->retry_page(*sw);
        }),
        new Retry{this, w.label}, +[](gpointer data, GClosure*) { delete static_cast<Retry*>(data); },
        GConnectFlags{});
    gtk_box_pack_start(GTK_BOX(screen), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(screen), body, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(screen), again, FALSE, FALSE, 0);
    gtk_widget_show_all(screen);
    gtk_widget_set_no_show_all(screen, TRUE);
    gtk_box_pack_start(GTK_BOX(w.box), screen, TRUE, TRUE, 0);
    w.page_error = screen;
    w.page_error_button = again;
  }
  // The dead page's last frame goes; the screen takes its place.
  gtk_widget_set_no_show_all(GTK_WIDGET(w.view), TRUE);
  gtk_widget_hide(GTK_WIDGET(w.view));
  gtk_widget_show(w.page_error);
  gtk_widget_grab_focus(w.page_error_button);
}

void DesktopShell::retry_page(ShellWindow& w) {
  w.page_ends.clear();
  w.page_failed = false;
  if (w.page_error) gtk_widget_hide(w.page_error);
  gtk_widget_set_no_show_all(GTK_WIDGET(w.view), FALSE);
  gtk_widget_show(GTK_WIDGET(w.view));
  load_again(w);
}

}  // namespace velmo::shell
