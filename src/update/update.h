// The update manifest and its signature rules: the publisher's public key, the manifest
// document, the exact text that is signed for each platform's executable, and the checks that
// pick and verify this platform's entry. Pure functions over bytes: no files, no network (the
// updater fetches the manifest and the executable and applies the results). Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "crypto/signature.h"

namespace edge::update {

using PublicKey = crypto::Ed25519PublicKey;

// One platform's executable in a manifest.
struct Asset {
  std::string File;       // a bare file name, resolved against the manifest's URL
  std::string SHA256;     // hexadecimal; compared without regard to case
  int64_t Size = 0;       // exact size in bytes
  std::string Signature;  // standard Base64 of the 64-byte Ed25519 signature

  bool operator==(const Asset&) const = default;
};

struct Manifest {
  int Schema = 0;
  std::string Version;
  int64_t BuildUnix = 0;  // versions are ordered by this number alone
  std::map<std::string, Asset> Assets;  // platform key -> executable

  // This platform's entry once its signature and fields check out; an empty Asset and the
  // error otherwise.
  [[nodiscard]] Result<Asset> Select(const PublicKey& pub, std::string_view platform) const;
};

// The manifest has no entry for the platform asked for; Select wraps it as "%w (<platform>)".
const Error& errNoAssetForPlatform();

// The platform key of an operating system and processor: "windows-amd64", "linux-amd64".
std::string PlatformKey(std::string_view os, std::string_view arch);
// The key of this build.
std::string PlatformKey();

// Base64 (standard, padded) of a 32-byte Ed25519 key; white space around it is allowed.
[[nodiscard]] Result<PublicKey> ParsePublicKey(std::string_view text);

// Parses and checks the document's schema, version and build number.
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view data);

// The exact bytes signed for one platform's asset (its signature is not part of them).
std::string SigningMessage(std::string_view version, int64_t buildUnix, std::string_view platform,
                           const Asset& asset);

// The manifest as its publisher writes it (keys in this order; assets by platform key).
json::OJson ToJSON(const Manifest& m);

}  // namespace edge::update
