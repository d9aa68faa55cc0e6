#include "shell/menu.hpp"

#include <cctype>

using namespace velmo::command;

namespace velmo::shell::menu {

namespace {

Entry own(std::string_view id, std::string_view title, std::string_view accel = {}) {
  return Entry{Entry::Own, id, title, accel, Standard::About};
}
Entry std_item(Standard s, std::string_view title = {}) {
  return Entry{Entry::StandardItem, {}, title, {}, s};
}
Entry sep() { return Entry{Entry::Separator, {}, {}, {}, Standard::About}; }

}  // namespace

const std::vector<Submenu>& app_menu() {
  static const std::vector<Submenu> kMenu = {
      {"Velmo Agent",
       {std_item(Standard::About, kAboutTitle), sep(), own("settings", "Settings\u2026", "CmdOrCtrl+,"),
        own("check_updates", "Check for Updates\u2026"), sep(), own("sign_in", "Sign In to Velmo\u2026"), sep(),
        std_item(Standard::Services), sep(), std_item(Standard::Hide), std_item(Standard::HideOthers),
        std_item(Standard::ShowAll), sep(), std_item(Standard::Quit)}},
      {"File",
       {own("new_session", "New Session", "CmdOrCtrl+N"), own("new_window", "New Window", "CmdOrCtrl+Shift+N"),
        sep(), own("open_folder", "Open Folder\u2026", "CmdOrCtrl+O"), sep(),
        own("close_session", "Close Session", "CmdOrCtrl+W"), sep(),
        own("export_transcript", "Export Transcript\u2026", "CmdOrCtrl+E")}},
      {"Edit",
       {std_item(Standard::Undo), std_item(Standard::Redo), sep(), std_item(Standard::Cut),
        std_item(Standard::Copy), std_item(Standard::Paste), std_item(Standard::SelectAll), sep(),
        own("find", "Find", "CmdOrCtrl+F"), own("find_in_workspace", "Find in Workspace", "CmdOrCtrl+Shift+F")}},
      {"View",
       {own("toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+\\"),
        own("toggle_context_rail", "Toggle Context Rail", "Alt+CmdOrCtrl+\\"), sep(),
        own("zoom_in", "Zoom In", "CmdOrCtrl+="), own("zoom_out", "Zoom Out", "CmdOrCtrl+-"),
        own("actual_size", "Actual Size", "CmdOrCtrl+0"), sep(), std_item(Standard::Fullscreen)}},
      {"Session",
       {own("run_turn", "Run Turn", "CmdOrCtrl+Return"), own("cancel_turn", "Cancel Turn", "CmdOrCtrl+."), sep(),
        own("approve_all", "Approve All Pending Diffs", "CmdOrCtrl+Shift+Return"),
        own("reject_all", "Reject All Pending", "CmdOrCtrl+Shift+Backspace"), sep(),
        own("switch_project", "Switch Project", "CmdOrCtrl+P")}},
      {"Window",
       {std_item(Standard::Minimize), std_item(Standard::Maximize), sep(), std_item(Standard::CloseWindow)}},
      {"Help",
       {own("docs", "Velmo Agent Help", "CmdOrCtrl+/"), own("release_notes", "Release Notes"),
        own("report_issue", "Report Issue"), sep(), own("open_logs", "Open Logs")}},
  };
  return kMenu;
}

std::vector<std::string_view> own_item_ids() {
  std::vector<std::string_view> out;
  for (const auto& m : app_menu())
    for (const auto& e : m.entries)
      if (e.kind == Entry::Own) out.push_back(e.id);
  return out;
}

namespace {

constexpr std::pair<std::string_view, Standard> kStandardNames[] = {
    {"About", Standard::About},       {"Services", Standard::Services},   {"Hide", Standard::Hide},
    {"HideOthers", Standard::HideOthers}, {"ShowAll", Standard::ShowAll}, {"Quit", Standard::Quit},
    {"Undo", Standard::Undo},         {"Redo", Standard::Redo},           {"Cut", Standard::Cut},
    {"Copy", Standard::Copy},         {"Paste", Standard::Paste},         {"SelectAll", Standard::SelectAll},
    {"Fullscreen", Standard::Fullscreen}, {"Minimize", Standard::Minimize}, {"Maximize", Standard::Maximize},
    {"CloseWindow", Standard::CloseWindow},
};

}  // namespace

std::optional<Standard> standard_named(std::string_view name) {
  for (auto [n, s] : kStandardNames)
    if (n == name) return s;
  return std::nullopt;
}

std::string_view standard_name(Standard s) {
  for (auto [n, k] : kStandardNames)
    if (k == s) return n;
  return {};
}

std::vector<Submenu> standard_menu(const std::function<bool(Standard)>& keep) {
  std::vector<Submenu> out;
  for (const Submenu& m : app_menu()) {
    Submenu kept{m.title, {}};
    bool gap = false;  // a separator is due before the next entry
    for (const Entry& e : m.entries) {
      if (e.kind == Entry::Separator) {
        gap = !kept.entries.empty();
      } else if (e.kind == Entry::StandardItem && keep(e.standard)) {
        if (gap) kept.entries.push_back(sep());
        gap = false;
        kept.entries.push_back(e);
      }
    }
    if (!kept.entries.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::string to_gtk_accelerator(std::string_view accel) {
  if (accel.empty()) return {};
  std::string mods, key;
  size_t start = 0;
  while (true) {
    // The key may itself be "+" or "-" etc.; a part ends at a "+" that is followed by more text.
    size_t plus = accel.find('+', start + 1);
    std::string_view part = accel.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) {
      key = std::string(part);
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" || part == "Cmd" ||
        part == "Command")
      mods += "<Control>";
    else if (part == "Shift")
      mods += "<Shift>";
    else if (part == "Alt" || part == "Option")
      mods += "<Alt>";
    else if (part == "Super" || part == "Meta")
      mods += "<Super>";
    else
      return {};
    start = plus + 1;
  }
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {",", "comma"},       {".", "period"},     {"/", "slash"},   {"\\", "backslash"}, {"=", "equal"},
      {"-", "minus"},       {"+", "plus"},       {";", "semicolon"}, {"'", "apostrophe"}, {"`", "grave"},
      {"[", "bracketleft"}, {"]", "bracketright"}, {"Return", "Return"}, {"Enter", "Return"},
      {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Tab", "Tab"}, {"Space", "space"},
      {"Escape", "Escape"}, {"Esc", "Escape"}, {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"},
      {"Right", "Right"}, {"Plus", "plus"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Insert", "Insert"},
      // The numeric keypad's keys.
      {"Num0", "KP_0"}, {"Num1", "KP_1"}, {"Num2", "KP_2"}, {"Num3", "KP_3"}, {"Num4", "KP_4"},
      {"Num5", "KP_5"}, {"Num6", "KP_6"}, {"Num7", "KP_7"}, {"Num8", "KP_8"}, {"Num9", "KP_9"},
      {"NumAdd", "KP_Add"}, {"NumSubtract", "KP_Subtract"}, {"NumMultiply", "KP_Multiply"},
      {"NumDivide", "KP_Divide"}, {"NumDecimal", "KP_Decimal"}, {"NumEnter", "KP_Enter"},
  };
  for (auto [from, to] : kNames)
    if (key == from) return mods + std::string(to);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    return mods + static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) return mods + key;
  return {};
}

void forward_menu_event(AppHandle& app, std::string_view id) {
  if (app.window("main") == nullptr) return;
  std::string name = std::string(kEventPrefix) + std::string(id);
  if (!is_valid_event_name(name)) return;
  app.emit_all(name, core::OJson(nullptr));
}

}  // namespace velmo::shell::menu
