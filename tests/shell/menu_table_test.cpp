// The application menu as data: seven menus, 24 own items with their ids, titles and accelerators,
// the standard items, and the forwarding of own items as "menu:{id}".
#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace velmo::shell::menu {
namespace {

TEST(MenuTable, MenusAndOwnItems) {
  std::vector<std::string_view> titles;
  for (const auto& m : app_menu()) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string_view>{"Velmo Agent", "File", "Edit", "View", "Session", "Window", "Help"}));

  struct Own {
    std::string_view id, title, accel;
  };
  const std::vector<Own> expected = {
      {"settings", "Settings\u2026", "CmdOrCtrl+,"},
      {"check_updates", "Check for Updates\u2026", ""},
      {"sign_in", "Sign In to Velmo\u2026", ""},
      {"new_session", "New Session", "CmdOrCtrl+N"},
      {"new_window", "New Window", "CmdOrCtrl+Shift+N"},
      {"open_folder", "Open Folder\u2026", "CmdOrCtrl+O"},
      {"close_session", "Close Session", "CmdOrCtrl+W"},
      {"export_transcript", "Export Transcript\u2026", "CmdOrCtrl+E"},
      {"find", "Find", "CmdOrCtrl+F"},
      {"find_in_workspace", "Find in Workspace", "CmdOrCtrl+Shift+F"},
      {"toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+\\"},
      {"toggle_context_rail", "Toggle Context Rail", "Alt+CmdOrCtrl+\\"},
      {"zoom_in", "Zoom In", "CmdOrCtrl+="},
      {"zoom_out", "Zoom Out", "CmdOrCtrl+-"},
      {"actual_size", "Actual Size", "CmdOrCtrl+0"},
      {"run_turn", "Run Turn", "CmdOrCtrl+Return"},
      {"cancel_turn", "Cancel Turn", "CmdOrCtrl+."},
      {"approve_all", "Approve All Pending Diffs", "CmdOrCtrl+Shift+Return"},
      {"reject_all", "Reject All Pending", "CmdOrCtrl+Shift+Backspace"},
      {"switch_project", "Switch Project", "CmdOrCtrl+P"},
      {"docs", "Velmo Agent Help", "CmdOrCtrl+/"},
      {"release_notes", "Release Notes", ""},
      {"report_issue", "Report Issue", ""},
      {"open_logs", "Open Logs", ""},
  };
  std::vector<Own> got;
  int standard = 0, separators = 0;
  for (const auto& m : app_menu()) {
    for (const auto& e : m.entries) {
      if (e.kind == Entry::Own) got.push_back({e.id, e.title, e.accel});
      if (e.kind == Entry::StandardItem) ++standard;
      if (e.kind == Entry::Separator) ++separators;
    }
  }
  ASSERT_EQ(got.size(), 24u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].title, expected[i].title) << expected[i].id;
    EXPECT_EQ(got[i].accel, expected[i].accel) << expected[i].id;
  }
  EXPECT_EQ(standard, 16);
  EXPECT_EQ(own_item_ids().size(), 24u);
  // The About item is the only standard item with a title of its own.
  const Entry& about = app_menu()[0].entries[0];
  EXPECT_EQ(about.kind, Entry::StandardItem);
  EXPECT_EQ(about.standard, Standard::About);
  EXPECT_EQ(about.title, "About Velmo Agent");
  EXPECT_STREQ(kAboutVersion, "1.6.0");
}

TEST(MenuTable, AcceleratorsInGtkSyntax) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
      {"CmdOrCtrl+\\", "<Control>backslash"},
      {"Alt+CmdOrCtrl+\\", "<Alt><Control>backslash"},
      {"CmdOrCtrl+=", "<Control>equal"},
      {"CmdOrCtrl+-", "<Control>minus"},
      {"CmdOrCtrl+0", "<Control>0"},
      {"CmdOrCtrl+Return", "<Control>Return"},
      {"CmdOrCtrl+.", "<Control>period"},
      {"CmdOrCtrl+Shift+Backspace", "<Control><Shift>BackSpace"},
      {"CmdOrCtrl+/", "<Control>slash"},
      {"F11", "F11"},
      {"", ""},
      {"Hyper+X", ""},
      {"CmdOrCtrl+Ü", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_gtk_accelerator(c.in), c.out) << c.in;
  for (const auto& m : app_menu()) {
    for (const auto& e : m.entries) {
      if (e.kind == Entry::Own && !e.accel.empty()) {
        EXPECT_FALSE(to_gtk_accelerator(e.accel).empty()) << e.id;
      }
    }
  }
}

TEST(MenuForwarding, OnlyWhileMainExists) {
  velmo::testing::FakeApp app;
  forward_menu_event(app, "zoom_in");
  EXPECT_TRUE(app.events.empty());
  app.add_window("orvu-overlay");
  forward_menu_event(app, "zoom_in");
  EXPECT_TRUE(app.events.empty());
  app.add_window("main");
  forward_menu_event(app, "zoom_in");
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].target, "*");
  EXPECT_EQ(app.events[0].name, "menu:zoom_in");
  EXPECT_TRUE(app.events[0].payload.is_null());
  forward_menu_event(app, "bad id");  // not an event name the shell accepts
  EXPECT_EQ(app.events.size(), 1u);
}

}  // namespace
}  // namespace velmo::shell::menu
