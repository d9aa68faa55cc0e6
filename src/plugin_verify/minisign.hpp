#pragma once
// Minisign signatures over plugin manifests: prehashed (BLAKE2b-512) Ed25519 only, the key id must
// be the publisher key's, and the global signature over the trusted comment must hold.
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.hpp"

namespace velmo::plugin_verify {

inline constexpr const char* kEnvPluginPubkey = "VELMO_PLUGIN_PUBKEY";
// The publisher's key: the two-line minisign public key file, base64-encoded once more.
extern const char* const kDefaultPluginPubkey;

inline constexpr const char* kErrPubkeyBase64 = "pubkey base64 decode: {}";
inline constexpr const char* kErrPubkeyUtf8 = "pubkey utf8: {}";
inline constexpr const char* kErrPubkeyBad = "bad hard-coded pubkey (build error): {}";
inline constexpr const char* kErrSigParse = "signature parse: {}";
inline constexpr const char* kErrSigVerify = "signature verify failed: {}";

// Done, or one of the texts above filled with the reason.
Status verify_manifest(const std::vector<uint8_t>& manifest, const std::string& signature,
                       const std::string& pubkey_base64);

}  // namespace velmo::plugin_verify
