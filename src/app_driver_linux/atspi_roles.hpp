#pragma once
// How AT-SPI's roles and action names read in the AX vocabulary that the UI actions and their
// role table speak: "push button" is an AXButton, "text" an AXTextArea, a "click" action is AXPress.
#include <optional>
#include <string>
#include <string_view>

namespace velmo::linux_driver {

// The AX role for an AT-SPI role name ("push button" -> "AXButton"). Roles without a closer AX
// counterpart become "AX" followed by the role name in CamelCase ("tool bar" -> "AXToolBar").
std::string ax_role_for_atspi_role(std::string_view atspi_role_name);

// The AX action for an AT-SPI action name (case-insensitive), or nullopt when it has none
// ("click" -> "AXPress", "activate" -> "AXConfirm").
std::optional<std::string> ax_action_for_atspi_action(std::string_view atspi_action_name);

}  // namespace velmo::linux_driver
