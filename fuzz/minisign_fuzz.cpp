// The minisign reader: signature files (plain or base64-wrapped once more) checked against a
// fixed key, and public-key settings ("PK:" then the setting) checked with a valid signature.
// A text that is not a valid signature of the data is refused with a reason, never accepted.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/minisign.hpp"

namespace {

constexpr std::string_view kData = "velmo fuzz data\n";

std::string base64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// One key pair from a fixed seed, so the checked-in seeds stay valid signatures.
struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id = "velmofuz";
  Key() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string pubkey_setting() const {
    return base64("untrusted comment: minisign public key\n" +
                  base64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n");
  }
  // The signature file of kData (not base64-wrapped).
  std::string signature_file() const {
    unsigned char d[crypto_generichash_BYTES_MAX];
    crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(kData.data()), kData.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, d, sizeof d, sk);
    const std::string sigs(reinterpret_cast<char*>(sig), sizeof sig);
    const std::string trusted = "timestamp:1 file:velmo-agent";
    const std::string global_msg = sigs + trusted;
    unsigned char g[crypto_sign_BYTES];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + base64("ED" + id + sigs) +
           "\ntrusted comment: " + trusted + "\n" + base64(std::string(reinterpret_cast<char*>(g), sizeof g)) + "\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key;
  static const std::string good_signature = key.signature_file();
  static const std::string pubkey = key.pubkey_setting();
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (input.rfind("PK:", 0) == 0) {
    (void)velmo::core::minisign::verify(kData, good_signature, input.substr(3));
    return 0;
  }
  const auto plain = velmo::core::minisign::verify(kData, input, pubkey);
  // Whatever passes for this data must fail for any other data.
  if (plain.is_ok() && velmo::core::minisign::verify("other data", input, pubkey).is_ok()) std::abort();
  return 0;
}

#ifdef VELMO_FUZZ_WRITE_SEEDS
// Writes the seeds of the checked-in corpus (built only on request).
#include <fstream>
int main(int, char** argv) {
  const Key key;
  std::ofstream(std::string(argv[1]) + "/signature") << key.signature_file();
  std::ofstream(std::string(argv[1]) + "/signature-base64") << base64(key.signature_file());
  std::ofstream(std::string(argv[1]) + "/pubkey") << "PK:" << key.pubkey_setting();
  return 0;
}
#endif
