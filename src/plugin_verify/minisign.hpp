#pragma once
// Minisign signatures over plugin manifests, checked against the plugin publisher's key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/minisign.hpp"

namespace velmo::plugin_verify {

inline constexpr const char* kEnvPluginPubkey = "VELMO_PLUGIN_PUBKEY";
// The publisher's key: the two-line minisign public key file, base64-encoded once more.
extern const char* const kDefaultPluginPubkey;

inline core::Status verify_manifest(const std::vector<uint8_t>& manifest, const std::string& signature,
                                    const std::string& pubkey_base64) {
  return core::minisign::verify(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()),
                                signature, pubkey_base64);
}

}  // namespace velmo::plugin_verify
