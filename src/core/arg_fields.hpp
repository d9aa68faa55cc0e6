#pragma once
// Small field readers for argument records: each stores what it reads into its target.
#include <optional>
#include <string>

#include "core/args.hpp"

namespace velmo::core::fields {

inline auto text_into(std::string& dst) {
  return [&dst](const Json& v) { dst = val::text(v); };
}
inline auto opt_text_into(std::optional<std::string>& dst) {
  return [&dst](const Json& v) { dst = val::text(v); };
}
inline auto text_list(const Json& v) { return val::list(v, val::text); }

inline constexpr Presence kReq = Presence::Required;
inline constexpr Presence kOpt = Presence::Optional;

}  // namespace velmo::core::fields
