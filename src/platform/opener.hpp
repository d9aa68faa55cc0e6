#pragma once
// Showing a path in the user's file browser: the FileManager1 D-Bus interface, else xdg-open on
// the folder that holds the path.
#include <functional>
#include <optional>
#include <string>

namespace velmo::platform {

// Asks the file browser to show `path` (selected where the browser can). Does not wait for the
// browser. Answers the system's error text when nothing could be asked.
std::optional<std::string> reveal_in_file_browser(const std::string& path);

// Tests replace the file browser (an empty function restores the real one).
using RevealFn = std::function<std::optional<std::string>(const std::string& path)>;
void set_reveal_backend_for_tests(RevealFn fn);

}  // namespace velmo::platform
