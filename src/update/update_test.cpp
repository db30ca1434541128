/*
 * Checks how a signed update manifest is parsed, written, and searched for one platform's asset,
 * comparing exact error texts so that a change of wording or of check order shows up. Most Select
 * tests start from a fixture that makes a new key and signs two entries, then alter the manifest
 * and look at what Select answers. An alteration made after signing tests the signature, while one
 * followed by a new call to sign gets past it and reaches the checks on the fields themselves.
 * Parsing and selection are tested apart, because ParseManifest accepts entries that Select would
 * refuse.
 */
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/build_info.h"

namespace edge::update {
namespace {

using ::testing::StartsWith;

// 64 hex digits in lower case, the form SigningMessage writes, so the expected message below can
// use it as it stands. Tests that need upper case spell it out or convert it.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Encodes the key's raw bytes, not a text form of them; the explicit size keeps zero bytes inside
// the key.
std::string b64(const PublicKey& k) {
  return base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// A publisher's key and a manifest with two platforms, both signed.
struct Signed {
  // Each instance generates its own key, so two fixtures never share one and a signature from one
  // does not verify with the other's public key.
  crypto::SigningKey key = crypto::SigningKey::Generate().value();
  Manifest m;

  // Signing comes last because the message covers the version and build time as well as the asset;
  // setting either afterwards would invalidate both signatures.
  Signed() {
    m.Schema = 1;
    m.Version = "2026.11.14-9a6b6b18c6";
    m.BuildUnix = 1794684500;
    m.Assets["windows-amd64"] = Asset{"tarvo-edge-agent.exe", kDigest, 12345, ""};
    m.Assets["linux-amd64"] = Asset{"tarvo-edge-agent-linux-amd64", kDigest, 23456, ""};
    sign("windows-amd64");
    sign("linux-amd64");
  }
  // Can be called again after an entry changes: the old Signature is not part of the signed
  // message, so it needs no clearing first. An unknown platform would be added to the map as an
  // empty entry and signed.
  void sign(const std::string& platform) { m.Assets[platform].Signature = signature(platform, m.Assets[platform]); }
  // Signs the text from the same SigningMessage that the library exports, then encodes the raw
  // signature as standard Base64, the form the manifest carries.
  std::string signature(const std::string& platform, const Asset& a) {
    return base64::EncodeStd(key.Sign(SigningMessage(m.Version, m.BuildUnix, platform, a)).value());
  }
  PublicKey pub() const { return key.PublicKey(); }
};

TEST(PlatformKey, OsAndArchJoinedByADash) {
  EXPECT_EQ(PlatformKey("windows", "amd64"), "windows-amd64");
  // Without arguments the key describes the running build, so the expected value is built from its
  // constants and the test holds on every platform.
  EXPECT_EQ(PlatformKey(), std::string(kOS) + "-" + std::string(kArch));
}

TEST(ParsePublicKey, AcceptsPaddedStandardBase64WithSpaceAround) {
  Signed s;
  auto k = ParsePublicKey("  " + b64(s.pub()) + "\n");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, s.pub());
}

TEST(ParsePublicKey, Refusals) {
  // Three 0xfb bytes encode as "+/v7", so the text starts with '+' and holds both characters that
  // differ in the URL-safe alphabet. 32 bytes give 44 characters, the last being one '='.
  const std::string raw32(32, '\xfb');  // encodes with '+' and '/'
  const std::string good = base64::EncodeStd(raw32);
  std::string urlSafe = good;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The length is checked after decoding, which is why empty text reports 0 bytes rather than bad
  // Base64. The URL-safe text fails at its first character, byte 0. Without its '=' the good text
  // has 43 characters, and the error points to byte 40, where the incomplete last group of four
  // starts.
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {base64::EncodeStd(std::string(31, 'a')), "update: public key must be 32 bytes, got 31"},
      {base64::EncodeStd(std::string(33, 'a')), "update: public key must be 32 bytes, got 33"},
      {"", "update: public key must be 32 bytes, got 0"},
      {urlSafe, "update: public key: illegal base64 data at input byte 0"},
      {good.substr(0, good.size() - 1), "update: public key: illegal base64 data at input byte 40"},
  };
  // Proves the unedited text is accepted, so the last two refusals come from the edits and not
  // from the key bytes.
  ASSERT_TRUE(ParsePublicKey(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = ParsePublicKey(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.err);
  }
}

TEST(ParseManifest, ReadsTheDocument) {
  // Field names match in any letter case, and unknown fields are skipped at both levels.
  auto m = ParseManifest(R"({"Schema":1,"VERSION":" 2026.11.14-x ","build_unix":1794684500,"extra":[1],
    "assets":{"windows-amd64":{"file":"a.exe","SHA256":"AB","size":7,"signature":"c2ln","other":1}}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Version, " 2026.11.14-x ");  // kept as written
  EXPECT_EQ(m->BuildUnix, 1794684500);
  ASSERT_EQ(m->Assets.size(), 1u);
  // The two-character digest comes through unchanged: parsing does not check its length, Select
  // does.
  EXPECT_EQ(m->Assets.at("windows-amd64"), (Asset{"a.exe", "AB", 7, "c2ln"}));
}

TEST(ParseManifest, Refusals) {
  // A missing schema and a bare null both count as schema 0, and the schema is checked before
  // version and build_unix. A version of blanks is refused like a missing one, although an
  // accepted version keeps its blanks. Wrong JSON types are reported with the field and the
  // expected type.
  const struct {
    std::string doc;
    std::string err;  // whole message, or its start when it ends in "..."
  } cases[] = {
      {R"({"schema":2,"version":"v","build_unix":1})", "update: unsupported manifest schema 2"},
      {R"({"version":"v","build_unix":1})", "update: unsupported manifest schema 0"},
      {"null", "update: unsupported manifest schema 0"},
      {R"({"schema":1,"version":"  ","build_unix":1})", "update: manifest without version/build_unix"},
      {R"({"schema":1,"build_unix":1})", "update: manifest without version/build_unix"},
      {R"({"schema":1,"version":"v","build_unix":0})", "update: manifest without version/build_unix"},
      {R"({"schema":1,"version":"v","build_unix":-5})", "update: manifest without version/build_unix"},
      {"<html>not json</html>", "update: manifest: ..."},
      {"", "update: manifest: ..."},
      {R"({"schema":"1","version":"v","build_unix":1})",
       "update: manifest: json: cannot unmarshal string into field schema of type int"},
      {R"({"schema":1,"version":"v","build_unix":1,"assets":[]})",
       "update: manifest: json: cannot unmarshal array into field assets of type map[string]update.Asset"},
      {R"({"schema":1,"version":"v","build_unix":1,"assets":{"x":{"size":"7"}}})",
       "update: manifest: json: cannot unmarshal string into field size of type int64"},
      {R"([1])", "update: manifest: json: cannot unmarshal array into update.Manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = ParseManifest(c.doc);
    ASSERT_FALSE(m);
    if (c.err.ends_with("...")) {
      EXPECT_THAT(m.error().message(), StartsWith(c.err.substr(0, c.err.size() - 3)));
      // The message must be longer than the prefix, so a parse error without its reason fails
      // here.
      EXPECT_GT(m.error().message().size(), c.err.size() - 3);
    } else {
      EXPECT_EQ(m.error().message(), c.err);
    }
  }
}

TEST(SigningMessage, SevenLinesWithTheDigestInLowerCase) {
  // The upper-case digest must come out in lower case, and the text "ignored" in the signature
  // field must not appear in the message at all.
  Asset a{"tarvo-edge-agent.exe", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
          12345, "ignored"};
  EXPECT_EQ(SigningMessage(" 1.2 ", 1794684500, "windows-amd64", a),
            "tarvo-edge-agent/update/v1\n"
            "version= 1.2 \n"
            "build_unix=1794684500\n"
            "platform=windows-amd64\n"
            "file=tarvo-edge-agent.exe\n"
            "sha256=" + kDigest + "\n"
            "size=12345\n");
}

TEST(Select, ReturnsTheSignedEntry) {
  Signed s;
  auto a = s.m.Select(s.pub(), "windows-amd64");
  ASSERT_TRUE(a) << a.error().message();
  // Compares the whole entry, signature included, so Select must hand it back unaltered.
  EXPECT_EQ(*a, s.m.Assets.at("windows-amd64"));
  EXPECT_TRUE(s.m.Select(s.pub(), "linux-amd64"));
}

TEST(Select, MissingPlatformIsTheNamedError) {
  Signed s;
  s.m.Assets.erase("windows-amd64");
  auto a = s.m.Select(s.pub(), "windows-amd64");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errNoAssetForPlatform()));
  EXPECT_EQ(a.error().message(), "update: manifest has no asset for this platform (windows-amd64)");
  // The key is matched exactly.
  EXPECT_TRUE(s.m.Select(s.pub(), "Linux-amd64").error().is(errNoAssetForPlatform()));
}

// Every signed field, changed after signing, breaks the signature; another platform's entry
// does not.
TEST(Select, TamperingBreaksTheSignature) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each receives the
    // manifest it is to change.
    void (*change)(Manifest&);
    bool verifies;
  } cases[] = {
      {"version", [](Manifest& m) { m.Version += "1"; }, false},
      {"build_unix", [](Manifest& m) { m.BuildUnix += 1; }, false},
      {"file", [](Manifest& m) { m.Assets["windows-amd64"].File = "other.exe"; }, false},
      {"sha256", [](Manifest& m) { m.Assets["windows-amd64"].SHA256[0] = '0'; }, false},
      {"size", [](Manifest& m) { m.Assets["windows-amd64"].Size += 1; }, false},
      {"digest case only", [](Manifest& m) {
         // Still verifies because the message is built from the lower-cased digest, which this
         // change leaves the same.
         auto& d = m.Assets["windows-amd64"].SHA256;
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, true},
      {"other platform", [](Manifest& m) {
         m.Assets["linux-amd64"].Size = 1;
         m.Assets["linux-amd64"].Signature = "";
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the changes from adding up, so a failure belongs to the
    // one named.
    Signed s;
    c.change(s.m);
    auto a = s.m.Select(s.pub(), "windows-amd64");
    if (c.verifies) {
      EXPECT_TRUE(a) << a.error().message();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), "update: signature does not verify");
    }
  }
  Signed s;
  // The manifest is untouched here; only the key differs, and the error is the same as for a
  // changed field.
  auto otherKey = crypto::SigningKey::Generate().value();
  EXPECT_EQ(s.m.Select(otherKey.PublicKey(), "windows-amd64").error().message(),
            "update: signature does not verify");
}

TEST(Select, ASignatureOverAnUpperCaseDigestDoesNotVerify) {
  Signed s;
  Asset& a = s.m.Assets["windows-amd64"];
  // An upper-case digest in the manifest is accepted by itself, so the refusal below comes from
  // what was signed and not from the letter case of the entry.
  a.SHA256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  // A signer that forgot the lower-casing: its message differs from the one checked.
  std::string wrongMessage = "tarvo-edge-agent/update/v1\nversion=" + s.m.Version +
                             "\nbuild_unix=" + std::to_string(s.m.BuildUnix) +
                             "\nplatform=windows-amd64\nfile=" + a.File + "\nsha256=" + a.SHA256 +
                             "\nsize=" + std::to_string(a.Size) + "\n";
  a.Signature = base64::EncodeStd(s.key.Sign(wrongMessage).value());
  EXPECT_EQ(s.m.Select(s.pub(), "windows-amd64").error().message(), "update: signature does not verify");
}

TEST(Select, MalformedSignatures) {
  Signed s;
  const std::string good = s.m.Assets["windows-amd64"].Signature;
  // The raw signature is 64 bytes, so the cases below include one byte too few and one too many.
  // Its Base64 text ends in "==", and cutting two characters removes just that padding. All of
  // these are told apart from a well-formed signature that does not match.
  const std::string raw = base64::Decode(good).value();
  for (const std::string& sig :
       {std::string(), std::string("not base64!"), base64::EncodeStd(raw.substr(0, 63)),
        base64::EncodeStd(raw + "x"), good.substr(0, good.size() - 2)}) {
    SCOPED_TRACE(sig);
    s.m.Assets["windows-amd64"].Signature = sig;
    auto a = s.m.Select(s.pub(), "windows-amd64");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "update: malformed signature");
  }
}

// Checked after the signature, so these entries are signed as they stand.
TEST(Select, SignedEntriesWithBadFieldsAreRefused) {
  // The name is checked for both kinds of slash, for ".." anywhere, as in "agent..exe", and for
  // being empty. The size must be above zero, and the digest cases are 63 characters and none.
  const struct {
    Asset asset;
    std::string err;
  } cases[] = {
      {{"../tarvo-edge-agent.exe", kDigest, 10, ""}, "update: invalid asset file name"},
      {{"bin/tarvo-edge-agent.exe", kDigest, 10, ""}, "update: invalid asset file name"},
      {{"bin\\tarvo-edge-agent.exe", kDigest, 10, ""}, "update: invalid asset file name"},
      {{"agent..exe", kDigest, 10, ""}, "update: invalid asset file name"},
      {{"", kDigest, 10, ""}, "update: invalid asset file name"},
      {{"a.exe", kDigest, 0, ""}, "update: asset without sha256/size"},
      {{"a.exe", kDigest, -1, ""}, "update: asset without sha256/size"},
      {{"a.exe", kDigest.substr(1), 10, ""}, "update: asset without sha256/size"},
      {{"a.exe", "", 10, ""}, "update: asset without sha256/size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset.File + " " + std::to_string(c.asset.Size));
    Signed s;
    s.m.Assets["windows-amd64"] = c.asset;
    // Must follow the replacement, which brings an empty signature; otherwise Select would stop at
    // the signature and never reach the field under test.
    s.sign("windows-amd64");
    auto a = s.m.Select(s.pub(), "windows-amd64");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.err);
  }
  // Unsigned, the same entry is a signature problem first.
  Signed s;
  s.m.Assets["windows-amd64"].File = "../x.exe";
  EXPECT_EQ(s.m.Select(s.pub(), "windows-amd64").error().message(), "update: signature does not verify");
}

TEST(Manifest, WrittenDocumentReadsBackAndVerifies) {
  Signed s;
  // The expected start fixes the field order and the two-space indent. "linux-amd64" comes first
  // although the fixture adds it second, since the entries are written in key order.
  const std::string text = json::dump(ToJSON(s.m), 2);
  EXPECT_THAT(text, StartsWith("{\n  \"schema\": 1,\n  \"version\": \"2026.11.14-9a6b6b18c6\",\n"
                               "  \"build_unix\": 1794684500,\n  \"assets\": {\n    \"linux-amd64\": {\n"
                               "      \"file\": \"tarvo-edge-agent-linux-amd64\",\n"));
  auto back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Assets, s.m.Assets);
  // Verifying the parsed copy also shows that version and build_unix survived the round trip, as
  // both are in the signed message.
  EXPECT_TRUE(back->Select(s.pub(), "windows-amd64"));
}

}  // namespace
}  // namespace edge::update
