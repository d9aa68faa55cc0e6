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

TEST(GlobalShortcutTrigger, UnknownKeysAndModifiersAreRefusedByName) {
  for (const char* text : {"Ctrl+Shift+Nonsense", "Hyper+K", "Ctrl+", ""}) {
    try {
      portal_trigger(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid shortcut: ") + text);
    }
  }
}

}  // namespace
}  // namespace velmo::shell
