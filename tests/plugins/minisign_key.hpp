#pragma once
// A minisign key pair made at test time, and signatures in minisign's file format.
#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmo::testing {

inline std::string base64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct MinisignKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit MinisignKey(char tag) : id(8, tag) {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  // The setting's form: the two-line public key file, base64-encoded.
  std::string pubkey_setting() const {
    std::string file = "untrusted comment: minisign public key\n" +
                       base64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
    return base64(file);
  }
  // A prehashed signature file, base64-encoded as release manifests carry it.
  std::string sign(std::string_view data) const {
    unsigned char d[crypto_generichash_BYTES_MAX];
    crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, d, sizeof d, sk);
    std::string sigs(reinterpret_cast<char*>(sig), sizeof sig);
    std::string trusted = "timestamp:1 file:velmo-agent";
    std::string global_msg = sigs + trusted;
    unsigned char g[crypto_sign_BYTES];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    std::string file = "untrusted comment: signature from minisign secret key\n" + base64("ED" + id + sigs) +
                       "\ntrusted comment: " + trusted + "\n" + base64(std::string(reinterpret_cast<char*>(g), sizeof g)) +
                       "\n";
    return base64(file);
  }
};

}  // namespace velmo::testing
