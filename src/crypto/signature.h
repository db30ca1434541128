// SHA-256 digests and Ed25519 signatures (RFC 8032, plain: no pre-hashing, no context), over
// OpenSSL's EVP interface on every platform.
//
// The agent only verifies: update manifests are signed by the publisher, whose private key never
// leaves the release machine. SigningKey is that publisher's side (the release tool and tests).
// Free functions are stateless; a SigningKey may be used from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519SeedSize = 32;

using Sha256Digest = std::array<uint8_t, kSha256Size>;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;

Sha256Digest Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// True when `signature` is a valid Ed25519 signature of `message` under `key`. A signature of
// the wrong length, or one that does not verify, is false.
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   std::span<const uint8_t> signature);

// An Ed25519 private key.
class SigningKey {
 public:
  // A fresh key from the system's secure generator.
  [[nodiscard]] static Result<SigningKey> Generate();
  // The key whose 32-byte seed (the RFC 8032 private key) is `seed`.
  [[nodiscard]] static Result<SigningKey> FromSeed(std::span<const uint8_t> seed);
  // A key in PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"), the form `openssl genpkey` writes.
  [[nodiscard]] static Result<SigningKey> FromPEM(std::string_view pem);

  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  [[nodiscard]] Result<std::string> ToPEM() const;
  [[nodiscard]] Ed25519PublicKey PublicKey() const;
  // The 64-byte signature of `message`.
  [[nodiscard]] Result<std::string> Sign(std::string_view message) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace edge::crypto
