// AT-SPI roles and actions read as the control types and AX actions the UI actions speak.
#include <gtest/gtest.h>

#include "app_driver/ax_search.hpp"
#include "platform/atspi_roles.hpp"

namespace velmo {
namespace {

TEST(AtspiRoles, ControlTypesOfCommonGtkRoles) {
  struct Case {
    std::string atspi, control;
  };
  for (const auto& c : std::vector<Case>{{"push button", "Button"},
                                         {"toggle button", "CheckBox"},
                                         {"check box", "CheckBox"},
                                         {"radio button", "RadioButton"},
                                         {"text", "Edit"},
                                         {"entry", "Edit"},
                                         {"password text", "Edit"},
                                         {"label", "Text"},
                                         {"link", "Hyperlink"},
                                         {"menu item", "MenuItem"},
                                         {"check menu item", "MenuItem"},
                                         {"combo box", "ComboBox"},
                                         {"list box", "List"},
                                         {"list item", "ListItem"},
                                         {"tree item", "TreeItem"},
                                         {"page tab", "TabItem"},
                                         {"page tab list", "TabItem"},
                                         {"table cell", "DataItem"},
                                         {"frame", "Window"},
                                         {"filler", "Group"},
                                         {"application", "Application"},
                                         {"tool bar", "Toolbar"},
                                         {"spin button", "Incrementor"},
                                         {"status bar", "StatusBar"},
                                         {"", ""}})
    EXPECT_EQ(app_driver::ax_role_to_control_type(platform::ax_role_for_atspi_role(c.atspi)), c.control)
        << c.atspi;
}

TEST(AtspiRoles, ActionNames) {
  struct Case {
    std::string atspi;
    std::optional<std::string> ax;
  };
  for (const auto& c : std::vector<Case>{{"click", "AXPress"},
                                         {"Press", "AXPress"},
                                         {"toggle", "AXPress"},
                                         {"activate", "AXConfirm"},
                                         {"ShowMenu", "AXShowMenu"},
                                         {"increment", "AXIncrement"},
                                         {"decrease", "AXDecrement"},
                                         {"cancel", "AXCancel"},
                                         {"pick", "AXPick"},
                                         {"SetFocus", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(platform::ax_action_for_atspi_action(c.atspi), c.ax) << c.atspi;
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

TEST(AtspiRoles, EveryToolkitsActionCarriesOutClickAndSelect) {
  struct Case {
    std::string ax;
    std::vector<std::string> names;
    std::optional<size_t> picked;
  };
  for (const auto& c : std::vector<Case>{
           {"AXPress", {"click"}, 0},                                 // GTK
           {"AXPress", {"SetFocus", "Press"}, 1},                     // Qt
           {"AXPress", {"showContextMenu", "doDefault"}, 1},          // Chromium
           {"AXPress", {"check", "showContextMenu"}, 0},              // Chromium check box, radio
           {"AXPress", {"select"}, 0},                                // radio button
           {"AXPress", {"switch"}, 0},                                // page tab
           {"AXPress", {"activate", "showContextMenu"}, 0},           // entry, file cell
           {"AXPress", {"ShowMenu", "SetFocus"}, 0},                  // Qt menu title
           {"AXPress", {"ShowMenu", "Press"}, 1},                     // a press beats showing a menu
           {"AXPress", {"SetFocus", "Increase"}, std::nullopt},
           {"AXPick", {"click", "select"}, 1},
           {"AXPick", {"switch"}, 0},
           {"AXPick", {"click"}, 0},
           {"AXPick", {"showContextMenu", "check"}, 1},  // Chromium radio button
           {"AXPick", {"ShowMenu"}, std::nullopt},
           {"AXIncrement", {"Decrease", "Increase"}, 1},
       })
    EXPECT_EQ(platform::pick_atspi_action(c.ax, c.names), c.picked) << c.ax << " " << c.names.front();
}

}  // namespace
}  // namespace velmo
