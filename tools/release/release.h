// tarvo-release: the publisher's side of self-update, run on the release machine (never part
// of the agent). It makes the Ed25519 key pair, signs each platform's executable into the
// manifest the agents fetch, and checks a manifest and its files exactly as an agent would.
//
//   tarvo-release keygen --out <private key file>
//   tarvo-release pubkey --key <private key file>
//   tarvo-release sign   --manifest <dir>/manifest.json --key <file> --platform <os-arch>
//                        --file <dir>/<executable> --version <text> [--build-unix <seconds>]
//   tarvo-release verify --manifest <dir>/manifest.json --pubkey <base64> [--platform <os-arch>]
//
// Single-threaded; every command works on files the caller names.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::release {

// Writes a new private key (PKCS#8 PEM, mode 0600, never over an existing file) and prints
// the public key in the Base64 form the build takes (EDGE_UPDATE_PUBKEY).
[[nodiscard]] Status Keygen(const std::string& keyPath, std::ostream& out);

// Prints the public key of a private key file.
[[nodiscard]] Status PrintPublicKey(const std::string& keyPath, std::ostream& out);

struct SignRequest {
  std::string manifestPath;
  std::string keyPath;
  std::string platform;
  std::string filePath;  // must sit in the manifest's folder: agents fetch it from beside it
  std::string version;
  int64_t buildUnix = 0;  // 0: the number built into the file; any other must equal it
};

// The build number an agent executable carries (see kBuildUnixMarker); an error when the bytes
// carry none, or two different ones.
[[nodiscard]] Result<int64_t> EmbeddedBuildUnix(std::string_view exe);

// Adds or replaces one platform's entry of the manifest (created when missing) and writes the
// manifest atomically. The build number is the one built into the file; a different
// `buildUnix` is refused. Entries signed for another version or build number no longer verify:
// they are dropped and named in the output.
[[nodiscard]] Status Sign(const SignRequest& req, std::ostream& out);

// Checks the manifest and the files beside it as an agent would (signature, name, size,
// digest), for one platform or every entry.
[[nodiscard]] Status Verify(const std::string& manifestPath, const std::string& publicKey,
                            const std::string& platform, std::ostream& out);

// The command line (without the program path); returns the exit code: 0, 1 on an error
// (printed to `err`), 2 for a usage error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace edge::release
