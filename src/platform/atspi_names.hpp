#pragma once
// The label a control is known by, where a toolkit's accessible name says it twice: GTK 4.8 names
// a button that its own child label labels from both, so the keypad's "7" is named "7 7".
#include <atspi/atspi.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmo::platform {

// The text that `name` is made of twice, joined by one space ("7 7" -> "7", "Go to Go to" ->
// "Go to"); nullopt for any other name.
std::optional<std::string_view> doubled_half(std::string_view name);

// `name` as read from `acc`, or, when it is one text twice and the element is labelled by an
// element named that text, the text once. A name that only looks doubled ("Bye Bye" labelled
// "Bye Bye", or no label at all) stays as it is. The caller holds the libatspi lock.
std::string name_without_label_echo(AtspiAccessible* acc, std::string name);

}  // namespace velmo::platform
