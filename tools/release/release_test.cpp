#include "release/release.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/test_support.h"
#include "update/update.h"

namespace edge::release {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

struct Desk {
  testkit::TempDir dir{"release"};
  std::string key = dir.sub("release.key");
  std::string pub;
  std::string manifest = dir.sub("site/manifest.json");
  std::string win, linux_;

  Desk() {
    std::ostringstream out;
    EXPECT_TRUE(Keygen(key, out));
    pub = trim(out.str());
    fs::create_directories(dir.sub("site"));
    win = dir.file("site/tarvo-edge-agent.exe", built("MZ windows build", 2000));
    linux_ = dir.file("site/tarvo-edge-agent-linux-amd64", built("\x7f" "ELF linux build", 2000));
  }
  // An executable's bytes as a build makes them: code, and somewhere the build number.
  static std::string built(std::string_view code, int64_t build) {
    return std::string(code) + '\0' + std::string(kBuildUnixMarker) + std::to_string(build) + '\0' + "data";
  }
  static int64_t size(const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); }
  static std::string trim(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  Status sign(const std::string& platform, const std::string& file, const std::string& version = "2.0",
              int64_t build = 2000, std::string* printed = nullptr) {
    std::ostringstream out;
    auto st = Sign({manifest, key, platform, file, version, build}, out);
    if (printed) *printed = out.str();
    return st;
  }
  update::Manifest read() const { return update::ParseManifest(testkit::readFile(manifest)).value(); }
};

TEST(Keygen, WritesAPrivateKeyOnlyTheOwnerReadsAndPrintsTheBuildKey) {
  Desk d;
  auto k = update::ParsePublicKey(d.pub);
  ASSERT_TRUE(k) << d.pub;
  EXPECT_EQ(d.pub.size(), 44u);
  struct stat st {};
  ASSERT_EQ(::stat(d.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(testkit::readFile(d.key), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  std::ostringstream again;
  ASSERT_TRUE(PrintPublicKey(d.key, again));
  EXPECT_EQ(again.str(), d.pub + "\n");

  // An existing key is never replaced.
  const std::string before = testkit::readFile(d.key);
  std::ostringstream out;
  auto st2 = Keygen(d.key, out);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "create " + d.key + ": file exists");
  EXPECT_EQ(testkit::readFile(d.key), before);
  EXPECT_EQ(out.str(), "");
}

TEST(Sign, WritesAnEntryTheAgentAccepts) {
  Desk d;
  std::string printed;
  ASSERT_TRUE(d.sign("windows-amd64", d.win, "2.0", 2000, &printed));
  auto m = d.read();
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Version, "2.0");
  EXPECT_EQ(m.BuildUnix, 2000);
  auto a = m.Select(update::ParsePublicKey(d.pub).value(), "windows-amd64");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->File, "tarvo-edge-agent.exe");
  EXPECT_EQ(a->Size, d.size(d.win));
  EXPECT_EQ(a->SHA256, crypto::Sha256Hex(Desk::built("MZ windows build", 2000)));
  EXPECT_EQ(printed, "signed windows-amd64: tarvo-edge-agent.exe (" + std::to_string(a->Size) + " bytes, sha256 " +
                         a->SHA256 + ") for 2.0 (build 2000)\n");
  EXPECT_FALSE(fs::exists(d.manifest + ".tmp"));
}

TEST(Sign, AddsAndReplacesEntriesOfOneRelease) {
  Desk d;
  ASSERT_TRUE(d.sign("windows-amd64", d.win));
  ASSERT_TRUE(d.sign("linux-amd64", d.linux_));
  EXPECT_EQ(d.read().Assets.size(), 2u);
  // A rebuilt executable replaces its own platform's entry only.
  d.dir.file("site/tarvo-edge-agent-linux-amd64", Desk::built("rebuilt", 2000));
  ASSERT_TRUE(d.sign("linux-amd64", d.linux_));
  auto m = d.read();
  ASSERT_EQ(m.Assets.size(), 2u);
  EXPECT_EQ(m.Assets.at("linux-amd64").Size, d.size(d.linux_));
  std::ostringstream out;
  ASSERT_TRUE(Verify(d.manifest, d.pub, "", out)) << out.str();
  EXPECT_EQ(out.str(),
            "manifest 2.0 (build 2000)\n"
            "ok linux-amd64: tarvo-edge-agent-linux-amd64 (" + std::to_string(d.size(d.linux_)) + " bytes)\n"
            "ok windows-amd64: tarvo-edge-agent.exe (" + std::to_string(d.size(d.win)) + " bytes)\n");
}

TEST(Sign, ANewReleaseDropsEntriesSignedForTheOldOne) {
  Desk d;
  ASSERT_TRUE(d.sign("windows-amd64", d.win, "2.0", 2000));
  ASSERT_TRUE(d.sign("linux-amd64", d.linux_, "2.0", 2000));
  std::string printed;
  d.dir.file("site/tarvo-edge-agent-linux-amd64", Desk::built("\x7f" "ELF linux build", 2100));
  ASSERT_TRUE(d.sign("linux-amd64", d.linux_, "2.1", 2100, &printed));
  EXPECT_THAT(printed, StartsWith("dropped windows-amd64 (tarvo-edge-agent.exe): it was signed for 2.0 (build 2000)\n"));
  auto m = d.read();
  EXPECT_EQ(m.Version, "2.1");
  ASSERT_EQ(m.Assets.size(), 1u);
  EXPECT_TRUE(m.Select(update::ParsePublicKey(d.pub).value(), "linux-amd64"));
}

TEST(Sign, Refusals) {
  Desk d;
  const std::string elsewhere = d.dir.file("agent-elsewhere", Desk::built("x", 2000));
  auto st = d.sign("linux-amd64", elsewhere);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sign: " + elsewhere + " must sit in the manifest's folder " + d.dir.sub("site"));
  EXPECT_FALSE(fs::exists(d.manifest));

  EXPECT_EQ(d.sign("linux-amd64", d.linux_, " ", 2000).error().message(),
            "sign: --version and a --build-unix above 0 are required");
  EXPECT_EQ(d.sign("linux-amd64", d.linux_, "2.0", -1).error().message(),
            "sign: --version and a --build-unix above 0 are required");
  EXPECT_EQ(d.sign("", d.linux_).error().message(),
            "sign: --manifest, --key, --platform and --file are required");

  // A manifest that does not read is left as it is rather than replaced.
  d.dir.file("site/manifest.json", "{not json");
  auto bad = d.sign("linux-amd64", d.linux_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith(d.manifest + ": update: manifest: "));
  EXPECT_EQ(testkit::readFile(d.manifest), "{not json");
}

// A manifest announcing another number than the file's own would have every agent that installs
// the file see a newer build at each check, and install and restart again and again.
TEST(Sign, TheBuildNumberIsTheOneBuiltIntoTheFile) {
  Desk d;
  auto st = d.sign("linux-amd64", d.linux_, "2.0", 2100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sign: --build-unix 2100 but " + d.linux_ + " was built as 2000");
  EXPECT_FALSE(fs::exists(d.manifest));

  const std::string plain = d.dir.file("site/notes.txt", "no build here");
  st = d.sign("linux-amd64", plain, "2.0", 2000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sign: " + plain + ": carries no build number (not a tarvo-edge-agent build?)");
  const std::string dev = d.dir.file("site/dev-build", Desk::built("dev", 0));
  EXPECT_EQ(d.sign("linux-amd64", dev, "2.0", 0).error().message(),
            "sign: " + dev + " is a build without a build number");
  EXPECT_FALSE(fs::exists(d.manifest));

  // Left out, the number comes from the file.
  ASSERT_TRUE(d.sign("linux-amd64", d.linux_, "2.0", 0));
  EXPECT_EQ(d.read().BuildUnix, 2000);
}

TEST(EmbeddedBuildUnix, FindsTheNumberAfterItsMarker) {
  const std::string m(kBuildUnixMarker);
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::string want;  // the number, or the error
  } cases[] = {
      {"code\0"s + m + "1794684500\0data"s, "1794684500"},
      {m + "1794684500\0"s + m + "\0"s, "1794684500"},           // the marker alone is no number
      {m + "1794684500\0"s + m + "1794684500\0"s, "1794684500"},  // twice the same
      {m + "12a\0"s + m + "7\0"s, "7"},                           // not all digits
      {m + "1794684500"s, "carries no build number (not a tarvo-edge-agent build?)"},  // no NUL
      {"", "carries no build number (not a tarvo-edge-agent build?)"},
      {m + "99999999999999999999\0"s, "carries no build number (not a tarvo-edge-agent build?)"},
      {m + "1000\0"s + m + "2000\0"s, "carries two build numbers, 1000 and 2000"},
  };
  for (const auto& c : cases) {
    auto n = EmbeddedBuildUnix(c.bytes);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), c.want) << c.bytes;
  }
}

// The number survives compiling and linking: this test program carries its own.
TEST(EmbeddedBuildUnix, ReadsABuiltProgram) {
  auto n = EmbeddedBuildUnix(testkit::readFile("/proc/self/exe"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::to_string(*n), std::string(BuildUnix()));
}

TEST(Verify, FindsWhatAnAgentWouldRefuse) {
  Desk d;
  ASSERT_TRUE(d.sign("windows-amd64", d.win));
  ASSERT_TRUE(d.sign("linux-amd64", d.linux_));
  d.dir.file("site/tarvo-edge-agent.exe", Desk::built("MZ windows buiLD", 2000));  // same size, other bytes
  std::ostringstream out;
  auto st = Verify(d.manifest, d.pub, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "verify: 1 of 2 assets failed");
  EXPECT_THAT(out.str(), HasSubstr("ok linux-amd64: "));
  EXPECT_THAT(out.str(), HasSubstr("FAIL windows-amd64: tarvo-edge-agent.exe: sha256 mismatch\n"));

  std::ostringstream one;
  EXPECT_TRUE(Verify(d.manifest, d.pub, "linux-amd64", one)) << one.str();

  Desk other;
  std::ostringstream wrongKey;
  ASSERT_FALSE(Verify(d.manifest, other.pub, "linux-amd64", wrongKey));
  EXPECT_THAT(wrongKey.str(), HasSubstr("FAIL linux-amd64: update: signature does not verify\n"));

  std::ostringstream missing;
  ASSERT_FALSE(Verify(d.manifest, d.pub, "darwin-arm64", missing));
  EXPECT_THAT(missing.str(),
              HasSubstr("FAIL darwin-arm64: update: manifest has no asset for this platform (darwin-arm64)\n"));
}

TEST(Main, CommandLine) {
  Desk d;
  std::ostringstream out, err;
  EXPECT_EQ(Main({}, out, err), 2);
  EXPECT_EQ(Main({"publish"}, out, err), 2);
  EXPECT_THAT(err.str(), HasSubstr("tarvo-release: unknown command \"publish\"\n"));
  EXPECT_EQ(Main({"sign", "--bogus"}, out, err), 2);

  std::ostringstream o2, e2;
  d.dir.file("site/tarvo-edge-agent-linux-amd64", Desk::built("\x7f" "ELF linux build", 3000));
  EXPECT_EQ(Main({"sign", "--manifest", d.manifest, "--key", d.key, "--platform", "linux-amd64", "--file",
                  d.linux_, "--version", "3.0", "--build-unix", "3000"},
                 o2, e2),
            0)
      << e2.str();
  std::ostringstream o3, e3;
  EXPECT_EQ(Main({"verify", "--manifest", d.manifest, "--pubkey", d.pub}, o3, e3), 0) << e3.str();
  std::ostringstream o4, e4;
  EXPECT_EQ(Main({"verify", "--manifest", d.manifest, "--pubkey", "AAAA"}, o4, e4), 1);
  EXPECT_EQ(e4.str(), "tarvo-release: update: public key must be 32 bytes, got 3\n");
}

}  // namespace
}  // namespace edge::release
