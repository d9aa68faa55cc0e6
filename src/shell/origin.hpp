#pragma once
// The windows stay on the program's own origin: what a navigation in a window may do.
#include <string_view>

namespace velmo::shell {

// True for a URI of the program's own pages (the page scheme on host localhost, no port or user).
bool is_program_uri(std::string_view uri);

enum class NavigationKind { LinkClick, NewWindow, Other };
enum class NavigationVerdict { Allow, Refuse, OpenOutside };

// A navigation requested in a window, before its frame is known. Links and new windows to another
// origin go to the default browser when the shell's open rule admits them; other navigations are
// left to the page policy here. A main frame leaving the origin (a dropped link, say) is stopped
// before its request leaves by the windows' content filter (`top_frame_filter_rules`), and once
// more at its response (`main_frame_may_load`).
NavigationVerdict navigation_verdict(NavigationKind kind, std::string_view uri);

// The main frame of a window may commit only a document of the program's origin.
bool main_frame_may_load(std::string_view uri);

// Content-blocker rules (WebKit's JSON form) that block every top-frame document load except the
// program's own pages, before any request is made; frames inside a page stay with the page policy.
std::string top_frame_filter_rules();

}  // namespace velmo::shell
