#pragma once
// How AT-SPI's roles and action names read in the AX vocabulary that the UI actions and their
// role table speak: "push button" is an AXButton, "text" an AXTextArea, a "click" action is AXPress.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

// The AX role for an AT-SPI role name ("push button" -> "AXButton"). Roles without a closer AX
// counterpart become "AX" followed by the role name in CamelCase ("tool bar" -> "AXToolBar").
std::string ax_role_for_atspi_role(std::string_view atspi_role_name);

// The AX action for an AT-SPI action name (case-insensitive), or nullopt when it has none
// ("click" -> "AXPress", "activate" -> "AXConfirm").
std::optional<std::string> ax_action_for_atspi_action(std::string_view atspi_action_name);

// The AT-SPI action names that carry out an AX action, best first (lower case). Toolkits name the
// same deed differently: GTK "click", Qt "Press", Chromium "doDefault" and "check", radio buttons
// that only "select", page tabs that "switch", entries and file cells that only "activate", Qt menu
// titles that only "ShowMenu", Chromium radio buttons that only "check". So
// AXPress (click and toggle) takes any of them, and AXPick (select) prefers the selecting ones.
const std::vector<std::string_view>& atspi_actions_for(std::string_view ax_action);

// The best-ranked of `names` (AT-SPI action names, any case) for `ax_action`: its index, or nullopt.
std::optional<size_t> pick_atspi_action(std::string_view ax_action, const std::vector<std::string>& names);

}  // namespace velmo::platform
