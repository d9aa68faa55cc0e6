#pragma once
#include <string_view>

namespace velmo::core {

// Writes one whole line (a line feed is added) to standard error in a single write.
void stderr_line(std::string_view line);

}  // namespace velmo::core
