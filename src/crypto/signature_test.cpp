#include "crypto/signature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace edge::crypto {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
}

// RFC 8032 section 7.1, tests 1 to 3: the seed gives the public key, signing is deterministic,
// and the published signature verifies.
TEST(Ed25519, Rfc8032Vectors) {
  const struct {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    const std::string seed = unhex(v.seed), msg = unhex(v.msg), sig = unhex(v.sig);
    auto key = SigningKey::FromSeed(bytes(seed));
    ASSERT_TRUE(key) << key.error().message();
    const Ed25519PublicKey pub = key->PublicKey();
    EXPECT_EQ(HexEncode(pub), v.pub);
    auto signed_ = key->Sign(msg);
    ASSERT_TRUE(signed_);
    EXPECT_EQ(HexEncode(bytes(*signed_)), v.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, bytes(sig)));
  }
}

TEST(Ed25519, AnythingChangedDoesNotVerify) {
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key);
  auto other = SigningKey::Generate();
  ASSERT_TRUE(other);
  const std::string msg = "tarvo-edge-agent/update/v1\nversion=1\n";
  const std::string sig = key->Sign(msg).value();
  ASSERT_TRUE(Ed25519Verify(key->PublicKey(), msg, bytes(sig)));

  std::string flippedSig = sig;
  flippedSig[10] ^= 0x01;
  std::string flippedMsg = msg;
  flippedMsg[5] ^= 0x20;
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), msg, bytes(flippedSig)));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), flippedMsg, bytes(sig)));
  EXPECT_FALSE(Ed25519Verify(other->PublicKey(), msg, bytes(sig)));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), msg, bytes(sig.substr(0, 63))));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), msg, bytes(sig + "x")));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), msg, {}));
}

TEST(SigningKey, PemRoundTripKeepsTheKey) {
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key);
  auto pem = key->ToPEM();
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << *pem;
  auto again = SigningKey::FromPEM(*pem);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->PublicKey(), key->PublicKey());
  const std::string sig = again->Sign("m").value();
  EXPECT_TRUE(Ed25519Verify(key->PublicKey(), "m", bytes(sig)));
}

TEST(SigningKey, RefusesWhatIsNotAnEd25519Key) {
  EXPECT_FALSE(SigningKey::FromPEM("not a key"));
  EXPECT_FALSE(SigningKey::FromPEM(""));
  const std::string shortSeed(31, 'x');
  auto k = SigningKey::FromSeed(bytes(shortSeed));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "ed25519: private key seed must be 32 bytes, got 31");
  // An X25519 key is a 32-byte curve key too, but not a signing key.
  const std::string x25519 =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VuBCIEIFC5EJ/9kHlTcARZZxEyjucwH/tpMB/m/37Q2G/32JhD\n"
      "-----END PRIVATE KEY-----\n";
  auto x = SigningKey::FromPEM(x25519);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message(), "ed25519: private key: not an Ed25519 key");
}

}  // namespace
}  // namespace edge::crypto
