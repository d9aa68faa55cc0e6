// Accelerators of the shell's syntax as the desktop portal's trigger texts.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "shell/shell_shortcut.hpp"

namespace velmo::shell {
namespace {

TEST(GlobalShortcutTrigger, ShellAcceleratorsBecomePortalTriggers) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Shift+K", "CTRL+SHIFT+k"},
      {"CmdOrCtrl+Shift+K", "CTRL+SHIFT+k"},
      {"Shift+Ctrl+k", "CTRL+SHIFT+k"},  // the portal's order, whatever the page's
      {"Alt+F5", "ALT+F5"},
      {"Super+Space", "LOGO+space"},
      {"Shift+Alt+CommandOrControl+Enter", "CTRL+ALT+SHIFT+Return"},
      {"Ctrl+,", "CTRL+comma"},
      {"Alt+1", "ALT+1"},
      {"F12", "F12"},
  };
  for (auto [text, trigger] : cases) EXPECT_EQ(portal_trigger(text), trigger) << text;
}

// Key names that were refused as "invalid shortcut"; "+" and "Plus" are the plus sign's own key
// symbol, not "=".
TEST(GlobalShortcutTrigger, NavigationKeypadAndPlusKeyNamesAreAccepted) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Home", "CTRL+Home"},         {"Ctrl+End", "CTRL+End"},
      {"Ctrl+PageUp", "CTRL+Page_Up"},    {"Ctrl+PageDown", "CTRL+Page_Down"},
      {"Shift+Insert", "SHIFT+Insert"},   {"CmdOrCtrl+Plus", "CTRL+plus"},
      {"CmdOrCtrl++", "CTRL+plus"},       {"CmdOrCtrl+=", "CTRL+equal"},
      {"Alt+Num0", "ALT+KP_0"},           {"Alt+Num5", "ALT+KP_5"},
      {"Alt+Num9", "ALT+KP_9"},           {"Ctrl+NumAdd", "CTRL+KP_Add"},
      {"Ctrl+NumSubtract", "CTRL+KP_Subtract"}, {"Ctrl+NumMultiply", "CTRL+KP_Multiply"},
      {"Ctrl+NumDivide", "CTRL+KP_Divide"},     {"Ctrl+NumDecimal", "CTRL+KP_Decimal"},
      {"Ctrl+NumEnter", "CTRL+KP_Enter"},
  };
  for (auto [text, trigger] : cases) EXPECT_EQ(portal_trigger(text), trigger) << text;
  for (const char* text : {"Ctrl+Num10", "Ctrl+Numpad", "Ctrl+PgUp"}) EXPECT_THROW(portal_trigger(text), core::CommandError) << text;
}

TEST(GlobalShortcutTrigger, UnknownKeysAndModifiersAreRefusedByName) {
  for (const char* text : {"Ctrl+Shift+Nonsense", "Hyper+K", "Ctrl+", ""}) {
    try {
      portal_trigger(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const core::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid shortcut: ") + text);
    }
  }
}

}  // namespace
}  // namespace velmo::shell
