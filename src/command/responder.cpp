#include "command/responder.hpp"

#include "core/error.hpp"
#include "core/log.hpp"

using namespace velmo::core;

namespace velmo::command {

void Responder::resolve(const OJson& answer) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(true, dump_json(answer));
}

void Responder::resolve_text(std::string answer) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(true, std::move(answer));
}

void Responder::reject(std::string message) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(false, std::move(message));
}

void settle_with(Responder& r, std::string_view name, const std::function<void(Responder&)>& answer) {
  try {
    answer(r);
  } catch (const CommandError& e) {
    r.reject(e.what());
  } catch (const std::exception& e) {
    stderr_line("[dispatch] " + std::string(name) + " failed: " + e.what());
    r.reject(kInternalError);
  }
}

}  // namespace velmo::command
