#include "core/minisign.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"

namespace velmo::core::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Why a key or a signature is refused (filled into the texts of core/minisign.hpp).
constexpr const char* kExpectedTwoLines = "expected two lines";
constexpr const char* kMissingUntrusted = "missing untrusted comment";
constexpr const char* kNotAPublicKey = "key line is not a minisign public key";
constexpr const char* kUnsupportedKeyAlgorithm = "unsupported key algorithm";
constexpr const char* kExpectedFourLines = "expected four lines";
constexpr const char* kNotASignature = "signature line is not a minisign signature";
constexpr const char* kMissingTrusted = "missing trusted comment";
constexpr const char* kGlobalNotASignature = "global signature line is not a signature";
constexpr const char* kUnsupportedSignatureAlgorithm = "unsupported signature algorithm";
constexpr const char* kCryptoUnavailable = "crypto library unavailable";
constexpr const char* kInvalidBase64 = "invalid base64";
constexpr const char* kInvalidUtf8 = "invalid utf-8";
constexpr const char* kLegacySignature = "legacy signatures are not accepted";
constexpr const char* kOtherKey = "the signature was made with another key";
constexpr const char* kBytesDoNotMatch = "the signature does not match the signed bytes";
constexpr const char* kTrustedCommentDoesNotMatch = "the trusted comment does not match its signature";


std::optional<std::string> b64(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    std::string l(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, 32> key;
};

Result<PublicKey> parse_pubkey(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 2) return Result<PublicKey>::error(kExpectedTwoLines);
  if (ls[0].rfind(kUntrusted, 0) != 0) return Result<PublicKey>::error(kMissingUntrusted);
  auto raw = b64(std::string(text::trim(ls[1])));
  if (!raw || raw->size() != 42) return Result<PublicKey>::error(kNotAPublicKey);
  if (raw->compare(0, 2, "Ed") != 0) return Result<PublicKey>::error(kUnsupportedKeyAlgorithm);
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

struct Signature {
  std::string alg;
  std::array<unsigned char, 8> id;
  std::array<unsigned char, 64> sig;
  std::string trusted;
  std::array<unsigned char, 64> global;
};

Result<Signature> parse_signature(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 4) return Result<Signature>::error(kExpectedFourLines);
  if (ls[0].rfind(kUntrusted, 0) != 0) return Result<Signature>::error(kMissingUntrusted);
  auto raw = b64(std::string(text::trim(ls[1])));
  if (!raw || raw->size() != 74) return Result<Signature>::error(kNotASignature);
  if (ls[2].rfind(kTrusted, 0) != 0) return Result<Signature>::error(kMissingTrusted);
  auto global = b64(std::string(text::trim(ls[3])));
  if (!global || global->size() != 64) return Result<Signature>::error(kGlobalNotASignature);
  Signature s;
  s.alg = raw->substr(0, 2);
  // "Ed" signs the data itself (refused when verifying), "ED" its BLAKE2b digest; anything else is
  // not a minisign signature.
  if (s.alg != "Ed" && s.alg != "ED") return Result<Signature>::error(kUnsupportedSignatureAlgorithm);
  std::copy(raw->begin() + 2, raw->begin() + 10, s.id.begin());
  std::copy(raw->begin() + 10, raw->end(), s.sig.begin());
  s.trusted = ls[2].substr(kTrusted.size());
  std::copy(global->begin(), global->end(), s.global.begin());
  return s;
}

}  // namespace

Status verify(std::string_view data, const std::string& signature, const std::string& pubkey_base64) {
  if (sodium_init() < 0) return Status::error(core::format(kErrSigVerify, kCryptoUnavailable));
  auto key_text = b64(text::trim(pubkey_base64));
  if (!key_text) return Status::error(core::format(kErrPubkeyBase64, kInvalidBase64));
  if (!text::is_valid_utf8(*key_text)) return Status::error(core::format(kErrPubkeyUtf8, kInvalidUtf8));
  auto key = parse_pubkey(*key_text);
  if (!key) return Status::error(core::format(kErrPubkeyBad, key.error()));

  std::string text(text::trim(signature));
  if (text.rfind(kUntrusted, 0) != 0) {
    if (auto decoded = b64(text); decoded && text::is_valid_utf8(*decoded) && decoded->rfind(kUntrusted, 0) == 0) text = *decoded;
  }
  auto sig = parse_signature(text);
  if (!sig) return Status::error(core::format(kErrSigParse, sig.error()));

  if (sig->alg != "ED") return Status::error(core::format(kErrSigVerify, kLegacySignature));
  if (sig->id != key->id) return Status::error(core::format(kErrSigVerify, kOtherKey));
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(sig->sig.data(), digest, sizeof digest, key->key.data()) != 0)
    return Status::error(core::format(kErrSigVerify, kBytesDoNotMatch));
  std::string global_msg(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global_msg += sig->trusted;
  if (crypto_sign_verify_detached(sig->global.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                                  global_msg.size(), key->key.data()) != 0)
    return Status::error(core::format(kErrSigVerify, kTrustedCommentDoesNotMatch));
  return Status::ok();
}

}  // namespace velmo::core::minisign
