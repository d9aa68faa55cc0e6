// Key specs as send_keys takes them: any text parses to events or to a non-empty error text, and
// the events of a spec that parses release every modifier they press.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_driver/keyspec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  const velmo::app_driver::ParsedKeys parsed = velmo::app_driver::parse_key_spec(spec);
  if (parsed.error) {
    if (parsed.error->empty()) std::abort();
    return 0;
  }
  int held = 0;
  for (const auto& e : parsed.events) {
    using Kind = velmo::app_driver::KeyEvent::Kind;
    if (e.kind == Kind::ModifierDown) ++held;
    if (e.kind == Kind::ModifierUp) --held;
    if (held < 0) std::abort();
  }
  if (held != 0) std::abort();
  return 0;
}
