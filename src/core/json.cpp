#include "core/json.hpp"

namespace velmo {

std::string dump_json(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse_json(std::string_view text, std::string* why) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

}  // namespace velmo
