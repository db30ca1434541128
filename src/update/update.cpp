/*
 * Reads the update manifest, rebuilds the text its publisher signed and picks out one platform's
 * executable. ParseManifest vouches for the document's schema, version and build number alone; the
 * entries stay unchecked until Select verifies the one asked for. Select feeds the manifest's
 * version and build number into SigningMessage, so changing either breaks the signatures of the
 * entries. It does not look at the schema, so a manifest should come from ParseManifest first.
 */
#include "update/update.h"

#include <algorithm>

#include "base/base64.h"
#include "base/build_info.h"
#include "base/text.h"

namespace edge::update {
namespace {

constexpr size_t kPublicKeySize = crypto::kEd25519PublicKeySize;
constexpr size_t kSignatureSize = crypto::kEd25519SignatureSize;
// A SHA-256 digest is 32 bytes, written as two hexadecimal digits each.
constexpr size_t kSha256HexSize = 64;

Error manifestError(const Error& cause) { return cause.wrap("update: manifest"); }

Status readAsset(const json::Reader& r, Asset& a) {
  EDGE_TRY(r.get("file", a.File));
  EDGE_TRY(r.get("sha256", a.SHA256));
  EDGE_TRY(r.get("size", a.Size));
  EDGE_TRY(r.get("signature", a.Signature));
  return {};
}

Status readManifest(const json::Json& doc, Manifest& m) {
  // A bare null decodes to an empty manifest (and then fails on its schema), as it would for
  // any JSON reader filling a record.
  if (doc.is_null()) return {};
  auto r = json::Reader::object(doc, "update.Manifest");
  if (!r) return fail(r.error());
  EDGE_TRY(r->get("schema", m.Schema));
  EDGE_TRY(r->get("version", m.Version));
  EDGE_TRY(r->get("build_unix", m.BuildUnix));
  const json::Json* assets = r->find("assets");
  // Without assets the manifest still parses; the gap shows up in Select as a missing platform.
  if (assets == nullptr) return {};
  if (!assets->is_object()) {
    return fail(errorf("json: cannot unmarshal {} into field assets of type map[string]update.Asset",
                       json::kind_name(*assets)));
  }
  for (const auto& [platform, value] : assets->items()) {
    Asset a;
    // A null entry is kept as an empty Asset, so Select reports a malformed signature rather than
    // a missing platform.
    if (!value.is_null()) {
      auto ar = json::Reader::object(value, "field assets of type update.Asset");
      if (!ar) return fail(ar.error());
      EDGE_TRY(readAsset(*ar, a));
    }
    m.Assets[platform] = std::move(a);
  }
  return {};
}

// Refuses ".." anywhere, not just as a whole path step, so "agent..exe" fails too.
bool validFileName(std::string_view f) {
  return !f.empty() && f.find_first_of("/\\") == std::string_view::npos &&
         f.find("..") == std::string_view::npos;
}

}  // namespace

const Error& errNoAssetForPlatform() {
  // One shared object for the whole program. Select adds the platform to the text and passes this
  // along as the cause, so callers can recognise the case without comparing messages.
  static const Error e = Error::sentinel("update: manifest has no asset for this platform");
  return e;
}

std::string PlatformKey(std::string_view os, std::string_view arch) {
  return std::string(os) + "-" + std::string(arch);
}

std::string PlatformKey() { return PlatformKey(kOS, kArch); }

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = base64::Decode(trim_space(text));
  if (!raw) return fail(raw.error().wrap("update: public key"));
  // Must come before the copy below, which writes as many bytes as were decoded into an array of
  // fixed size.
  if (raw->size() != kPublicKeySize) {
    return fail(errorf("update: public key must be {} bytes, got {}", kPublicKeySize, raw->size()));
  }
  PublicKey key{};
  std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(key.data()));
  return key;
}

Result<Manifest> ParseManifest(std::string_view data) {
  auto doc = json::parse(data);
  if (!doc) return fail(manifestError(doc.error()));
  Manifest m;
  if (auto st = readManifest(*doc, m); !st) return fail(manifestError(st.error()));
  // A document that is just null arrives here with schema 0 and is refused as unsupported.
  if (m.Schema != 1) return fail(errorf("update: unsupported manifest schema {}", m.Schema));
  if (trim_space(m.Version).empty() || m.BuildUnix <= 0) {
    return fail("update: manifest without version/build_unix");
  }
  return m;
}

// Publisher and updater must produce the same bytes, so a change to the order, a label or a line
// break invalidates signatures already given out. The digest is lower-cased, which lets one
// signature serve either spelling in the manifest.
std::string SigningMessage(std::string_view version, int64_t buildUnix, std::string_view platform,
                           const Asset& asset) {
  return fmt::format(
      "tarvo-edge-agent/update/v1\nversion={}\nbuild_unix={}\nplatform={}\nfile={}\nsha256={}\n"
      "size={}\n",
      version, buildUnix, platform, asset.File, to_lower_ascii(asset.SHA256), asset.Size);
}

Result<Asset> Manifest::Select(const PublicKey& pub, std::string_view platform) const {
  auto it = Assets.find(std::string(platform));
  if (it == Assets.end()) {
    return fail(Error(fmt::format("{} ({})", errNoAssetForPlatform().message(), platform),
                      errNoAssetForPlatform()));
  }
  const Asset& a = it->second;
  auto sig = base64::Decode(a.Signature);
  // Text that is not Base64 and a signature of the wrong length give the same error.
  if (!sig || sig->size() != kSignatureSize) return fail("update: malformed signature");
  const auto* sigBytes = reinterpret_cast<const uint8_t*>(sig->data());
  // The platform is the one the caller asked for, not something read from the entry, so an entry
  // filed under another key does not verify.
  if (!crypto::Ed25519Verify(pub, SigningMessage(Version, BuildUnix, platform, a),
                             {sigBytes, sig->size()})) {
    return fail("update: signature does not verify");
  }
  // The name and sizes are checked only after the signature: an unsigned entry is always
  // reported as a signature problem, whatever else is wrong with it.
  if (!validFileName(a.File)) return fail("update: invalid asset file name");
  if (a.SHA256.size() != kSha256HexSize || a.Size <= 0) {
    return fail("update: asset without sha256/size");
  }
  return a;
}

json::OJson ToJSON(const Manifest& m) {
  json::OJson assets = json::OJson::object();
  for (const auto& [platform, a] : m.Assets) {
    json::OJson j = json::OJson::object();
    j["file"] = a.File;
    // Written as stored, without the lower-casing that SigningMessage applies.
    j["sha256"] = a.SHA256;
    j["size"] = a.Size;
    j["signature"] = a.Signature;
    assets[platform] = std::move(j);
  }
  json::OJson j = json::OJson::object();
  j["schema"] = m.Schema;
  j["version"] = m.Version;
  j["build_unix"] = m.BuildUnix;
  j["assets"] = std::move(assets);
  return j;
}

}  // namespace edge::update
