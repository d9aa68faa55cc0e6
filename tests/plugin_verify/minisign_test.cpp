#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "plugin_verify/minisign.hpp"

namespace velmo::plugin_verify {
namespace {

std::string b64(const std::string& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A publisher key made for the test, and signatures in minisign's file format.
struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit Key(char tag) : id(8, tag) {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey_setting() const {
    std::string file = "untrusted comment: minisign public key 0102030405060708\n" +
                       b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
    return b64(file);
  }
  std::string sign(const std::vector<uint8_t>& data, bool prehashed, const std::string& trusted) const {
    std::string msg(data.begin(), data.end());
    if (prehashed) {
      unsigned char d[crypto_generichash_BYTES_MAX];
      crypto_generichash(d, sizeof d, data.data(), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(d), sizeof d);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string sigs(reinterpret_cast<char*>(sig), sizeof sig);
    std::string global_msg = sigs + trusted;
    unsigned char g[crypto_sign_BYTES];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sigs) +
           "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<char*>(g), sizeof g)) + "\n";
  }
};

// The signature with its two algorithm bytes replaced (the rest still signed as before).
std::string with_algorithm(const std::string& sig, const std::string& alg) {
  const size_t a = sig.find('\n') + 1, b = sig.find('\n', a);
  std::string raw(sodium_base64_ENCODED_LEN(0, 0) + 128, '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig.data() + a, b - a, nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  raw.replace(0, 2, alg);
  return sig.substr(0, a) + b64(raw) + sig.substr(b);
}

TEST(PluginVerify, MinisignCases) {
  Key key('k'), other('o');
  std::vector<uint8_t> manifest{'{', '"', 'i', 'd', '"', ':', '"', 'a', 'b', '"', '}'};
  std::string good = key.sign(manifest, true, "timestamp:1 file:manifest.json");
  std::vector<uint8_t> altered = manifest;
  altered[7] = 'x';
  std::string bad_comment = good;
  bad_comment.replace(bad_comment.find("timestamp:1"), 11, "timestamp:2");
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string sig;
    std::string want_prefix;  // empty: verifies
  } cases[] = {
      {"text form", manifest, good, ""},
      {"blank lines around", manifest, "\n\n" + good + "\n  \n", ""},
      {"base64 of the text", manifest, b64(good), ""},
      {"base64 wrapped in blanks", manifest, "  " + b64(good) + "\n", ""},
      {"legacy signature", manifest, key.sign(manifest, false, "t"), "signature verify failed: "},
      {"one altered byte", altered, good, "signature verify failed: "},
      {"wrong key id", manifest, other.sign(manifest, true, "t"), "signature verify failed: "},
      {"altered trusted comment", manifest, bad_comment, "signature verify failed: "},
      {"garbage", manifest, "not a signature", "signature parse: "},
      // Neither of minisign's two algorithms: not a minisign signature at all.
      {"unknown algorithm", manifest, with_algorithm(good, "Xy"), "signature parse: "},
      {"lower-case prehashed tag", manifest, with_algorithm(good, "ed"), "signature parse: "},
  };
  for (const auto& c : cases) {
    core::Status st = verify_manifest(c.data, c.sig, key.pubkey_setting());
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().rfind(c.want_prefix, 0), 0u) << c.what << ": " << st.error();
    }
  }
  // Same key id but another key: the signature itself does not hold.
  Key same_id('k');
  EXPECT_FALSE(verify_manifest(manifest, same_id.sign(manifest, true, "t"), key.pubkey_setting()));
  EXPECT_EQ(verify_manifest(manifest, good, "@@@").error().rfind("pubkey base64 decode: ", 0), 0u);
  EXPECT_EQ(verify_manifest(manifest, good, b64("garbage")).error().rfind("bad hard-coded pubkey (build error): ", 0), 0u);
  // The built-in key parses (a signature by the test key is then refused, not a build error).
  EXPECT_EQ(verify_manifest(manifest, good, kDefaultPluginPubkey).error().rfind("signature verify failed: ", 0), 0u);
}

}  // namespace
}  // namespace velmo::plugin_verify
