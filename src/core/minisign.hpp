#pragma once
// Minisign signatures: prehashed (BLAKE2b-512) Ed25519 only, the key id must be the given key's,
// and the global signature over the trusted comment must hold. Used for plugin manifests and for
// update packages, each against its own key.
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace velmo::core::minisign {

inline constexpr const char* kErrPubkeyBase64 = "pubkey base64 decode: {}";
inline constexpr const char* kErrPubkeyUtf8 = "pubkey utf8: {}";
inline constexpr const char* kErrPubkeyBad = "bad hard-coded pubkey (build error): {}";
inline constexpr const char* kErrSigParse = "signature parse: {}";
inline constexpr const char* kErrSigVerify = "signature verify failed: {}";

// Done, or one of the texts above filled with the reason. `signature` is the signature file's
// text, or that text base64-encoded once more; `pubkey_base64` is the two-line public key file,
// base64-encoded.
Status verify(std::string_view data, const std::string& signature, const std::string& pubkey_base64);

}  // namespace velmo::core::minisign
