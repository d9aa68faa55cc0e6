#pragma once
// Which families of a page's font stacks the window's engine draws with on this system. The
// engine takes a family of a stack only when fontconfig's best match for it is that family (after
// the system's configuration has had its say) or one strongly bound to it; for any other it goes on
// to the next family of the stack. Answered here from fontconfig the same way, the page learns it
// without laying text out in each family, which asks fontconfig once per family anyway and stands
// before the window's first drawing.
#include <optional>
#include <string>
#include <string_view>

namespace velmo::shell {

// Where the main page asks: the page origin's path, with `?families=<a, b, ...>`.
inline constexpr std::string_view kFontFamiliesPath = "/__font-families";
// The most families one question may name, and the longest name taken.
inline constexpr size_t kMaxFontFamilies = 32;
inline constexpr size_t kMaxFontFamilyBytes = 128;

// Whether the engine draws with `family` itself when a stack names it.
bool engine_takes_family(std::string_view family);

// The families of `families` (a font-family value: names separated by commas, quotes allowed) the
// engine takes, in their order, as a JSON array; nullopt when the value is not such a list (no
// name, an empty or over-long name, too many names, a NUL).
std::optional<std::string> font_families_answer(std::string_view families);

}  // namespace velmo::shell
