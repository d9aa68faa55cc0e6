// The binding link handed over as a deep link ("velmo://bind?token=..."): any text is a token, no
// token, or not a binding link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/loopback.hpp"
#include "auth/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  (void)velmo::auth::binding_link_token(uri);
  // The sign-in callback's query takes the same form decoding.
  (void)velmo::auth::parse_callback_target(uri);
  return 0;
}
