// The update manifest as the updater reads it from the update server, and the choice of this
// platform's entry. The signatures are checked against a throwaway key whose seed is written
// below (the seeds in seeds/update are signed with it, so mutations reach the checks that come
// after the signature). Properties: a manifest that reads writes back to a document that reads
// as the same manifest; an entry is accepted only when its signature covers exactly its
// version, build, platform, file, digest and size, and then it names a bare file with a
// 64-digit digest and a positive size; an entry re-signed as it stands is accepted exactly when
// its fields are sound.
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/signature.h"
#include "fuzz_util.h"
#include "update/update.h"

using namespace edge;

namespace {

const crypto::SigningKey& FuzzKey() {
  static const crypto::SigningKey key = [] {
    const std::string_view seed = "tarvo-edge fuzz key, not secret!";
    auto k = crypto::SigningKey::FromSeed(
        {reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
    FUZZ_CHECK(k.has_value(), "the fuzz key is made from its seed");
    return std::move(*k);
  }();
  return key;
}

bool BareFileName(std::string_view f) {
  return !f.empty() && f.find('/') == std::string_view::npos &&
         f.find('\\') == std::string_view::npos && f.find("..") == std::string_view::npos;
}

bool SoundFields(const update::Asset& a) {
  return BareFileName(a.File) && a.SHA256.size() == 64 && a.Size > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = update::ParseManifest(fuzz::AsText(data, size));
  if (!m) {
    FUZZ_CHECK(!m.error().message().empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(m->Schema == 1 && m->BuildUnix > 0, "only schema 1 with a build number reads");

  auto back = update::ParseManifest(json::dump(update::ToJSON(*m)));
  FUZZ_CHECK(back.has_value(), "a written manifest reads again");
  FUZZ_CHECK(back->Schema == m->Schema && back->Version == m->Version &&
                 back->BuildUnix == m->BuildUnix && back->Assets == m->Assets,
             "a manifest survives writing and reading");

  const crypto::SigningKey& key = FuzzKey();
  const update::PublicKey pub = key.PublicKey();
  for (const auto& [platform, asset] : m->Assets) {
    if (auto chosen = m->Select(pub, platform)) {
      FUZZ_CHECK(*chosen == asset, "the chosen entry is the platform's own");
      FUZZ_CHECK(SoundFields(*chosen), "a chosen entry names a bare file with digest and size");
      // The signature binds the version and the build: the same entry under another release
      // must not verify.
      update::Manifest other = *m;
      other.Version += "1";
      FUZZ_CHECK(!other.Select(pub, platform), "a signature does not carry over to another version");
      other = *m;
      other.BuildUnix ^= 1;
      FUZZ_CHECK(!other.Select(pub, platform), "a signature does not carry over to another build");
    }

    update::Manifest resigned = *m;
    update::Asset& a = resigned.Assets[platform];
    auto sig = key.Sign(update::SigningMessage(m->Version, m->BuildUnix, platform, a));
    FUZZ_CHECK(sig.has_value(), "signing works");
    a.Signature = base64::EncodeStd(*sig);
    auto chosen = resigned.Select(pub, platform);
    FUZZ_CHECK(chosen.has_value() == SoundFields(a),
               "a signed entry is accepted exactly when its fields are sound");
  }
  return 0;
}
