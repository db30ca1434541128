#include "selfupdate/updater.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "base/text.h"
#include "link/agent.h"
#include "net/http_client.h"
#include "selfupdate/selfupdate_test_util.h"

namespace edge::selfupdate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Release;
using testutil::UpdateServer;
namespace fs = std::filesystem;

const std::string kOldBinary = "#!/bin/sh\necho old build\n";
const std::string kPlatform = update::PlatformKey();
const std::string kAssetName = "tarvo-edge-agent-" + kPlatform;
// Another platform's file in the same release, which this build must never fetch.
const bool kOnWindows = kPlatform.starts_with("windows");
const std::string kOtherPlatform = kOnWindows ? "linux-amd64" : "windows-amd64";
const std::string kOtherAsset = kOnWindows ? "tarvo-edge-agent-linux-amd64" : "tarvo-edge-agent.exe";

// A running "executable" in a temporary folder, a publisher with a release newer than it, and
// the server that hands the release out.
struct Harness {
  testkit::TempDir dir{"selfupdate"};
  std::string exe = dir.file("tarvo-edge-agent", kOldBinary);
  UpdateServer server;
  Release release{"2.0", 2000};
  std::string newBinary = std::string("#!/bin/sh\necho new build\n") + std::string(4096, '\x7f');
  testkit::LogLines log;
  std::vector<std::string> lines;  // what the updater's Log received

  Harness() {
    release.add(kPlatform, kAssetName, newBinary);
    release.add(kOtherPlatform, kOtherAsset, "another platform's build");
    server.publish("/dl/", release);
  }
  BuildSettings build() const { return {"1.0", "1000", release.publicKey()}; }
  config::Config cfg() const {
    config::Config c = config::Config::Default(dir.sub("config.json"));
    c.UpdateURL = server.url("/dl/manifest.json");
    return c;
  }
  UpdaterDeps deps() const {
    UpdaterDeps d;
    d.executablePath = [p = exe]() -> Result<std::string> { return p; };
    return d;
  }
  Updater updater(const config::Config& c) {
    auto u = newUpdater(c, [this](const std::string& l) { lines.push_back(l); }, build(), deps());
    EXPECT_TRUE(u) << u.error().message();
    return std::move(*u);
  }
  Updater updater() { return updater(cfg()); }
  // The executable and nothing else beside it.
  void expectUntouched() const {
    EXPECT_EQ(testkit::readFile(exe), kOldBinary);
    EXPECT_FALSE(fs::exists(exe + ".new"));
    EXPECT_FALSE(fs::exists(exe + ".old"));
  }
};

// ---- newUpdater ----

TEST(NewUpdater, EveryReasonForBeingOff) {
  Harness h;
  const struct {
    const char* name;
    std::optional<bool> autoUpdate;
    BuildSettings build;
    bool exeFound;
    std::string reason;
  } cases[] = {
      {"auto_update false", false, h.build(), true, "auto_update desactivado en config.json"},
      {"auto_update false wins over a missing key", false, {"1.0", "1000", ""}, true,
       "auto_update desactivado en config.json"},
      {"no key", std::nullopt, {"1.0", "1000", ""}, true, "build sin llave de actualización (dev)"},
      {"blank key", true, {"1.0", "1000", " \n"}, true, "build sin llave de actualización (dev)"},
      {"bad key", std::nullopt, {"1.0", "1000", "AAAA"}, true, "update: public key must be 32 bytes, got 3"},
      {"url-safe key", std::nullopt, {"1.0", "1000", "-_-_"}, true,
       "update: public key: illegal base64 data at input byte 0"},
      {"no build number", std::nullopt, {"1.0", "", h.release.publicKey()}, true, "build sin build_unix (dev)"},
      {"zero build", std::nullopt, {"1.0", "0", h.release.publicKey()}, true, "build sin build_unix (dev)"},
      {"negative build", std::nullopt, {"1.0", "-7", h.release.publicKey()}, true, "build sin build_unix (dev)"},
      {"not decimal", std::nullopt, {"1.0", "0x10", h.release.publicKey()}, true, "build sin build_unix (dev)"},
      {"overflow", std::nullopt, {"1.0", "99999999999999999999", h.release.publicKey()}, true,
       "build sin build_unix (dev)"},
      {"no executable", std::nullopt, h.build(), false, "no se pudo resolver el ejecutable: readlink: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = h.cfg();
    cfg.AutoUpdate = c.autoUpdate;
    UpdaterDeps d = h.deps();
    if (!c.exeFound) d.executablePath = []() -> Result<std::string> { return fail("readlink: gone"); };
    auto u = newUpdater(cfg, {}, c.build, d);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.reason);
  }
}

TEST(NewUpdater, BuildsFromTheConfigurationAndTheBuild) {
  Harness h;
#ifdef _WIN32  // making a link needs a privilege shop users lack: the plain path stands in
  const std::string link = h.exe;
#else
  const std::string link = h.dir.sub("link-to-agent");
  fs::create_symlink(h.exe, link);
#endif
  UpdaterDeps d = h.deps();
  d.executablePath = [&]() -> Result<std::string> { return link; };
  config::Config cfg = h.cfg();
  cfg.AutoUpdate = true;
  cfg.UpdateURL = "  https://updates.example.net/edge/manifest.json \n";
  auto u = newUpdater(cfg, {}, {"1.0", " +1794684500\n", " " + h.release.publicKey() + "\n"}, d);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->ManifestURL, "https://updates.example.net/edge/manifest.json");
  EXPECT_EQ(u->CurrentBuild, 1794684500);
  EXPECT_EQ(u->CurrentVer, "1.0");
  EXPECT_EQ(u->Platform, kPlatform);
  EXPECT_EQ(u->Pub, h.release.key.PublicKey());
  EXPECT_EQ(u->ExePath, fs::canonical(h.exe).string());  // the link resolved

  cfg.UpdateURL = " ";
  d.executablePath = []() -> Result<std::string> { return std::string("/nonexistent/agent"); };
  u = newUpdater(cfg, {}, h.build(), d);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ManifestURL, "https://tarvo.example.com/downloads/edge-agent/latest/manifest.json");
  EXPECT_EQ(u->ExePath, "/nonexistent/agent");  // unresolved when resolving fails
}

// ---- allowedUpdateURL ----

TEST(AllowedUpdateURL, HttpsAnywhereHttpOnlyToLoopback) {
  for (const char* ok : {"https://tarvo.example.com/m.json", "HTTPS://Tarvo.Example.com/m.json",
                         "http://127.0.0.1:8080/m.json", "http://127.10.0.3/m.json", "http://localhost/m.json",
                         "http://localhost:9999/dl/m.json", "http://[::1]:8080/m.json", "Http://127.0.0.1/m"}) {
    EXPECT_TRUE(allowedUpdateURL(ok)) << ok;
  }
  for (const char* refused : {"http://example.com/m.json", "http://10.0.0.5/m.json", "http://LOCALHOST/m.json",
                              "http://localhost.example.com/m.json", "http://127.0.0.1.nip.io/m.json",
                              "http://[::2]/m.json", "ftp://127.0.0.1/m.json", "file:///etc/passwd",
                              "/downloads/m.json", "http:m.json"}) {
    auto st = allowedUpdateURL(refused);
    ASSERT_FALSE(st) << refused;
    EXPECT_EQ(st.error().message(), "update url \"" + std::string(refused) + "\" must be https");
  }
  auto bad = allowedUpdateURL("http://[::1/m.json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("parse \"http://[::1/m.json\": "));
}

// ---- get ----

TEST(Get, SendsTheUserAgentAndKeepsToTheLimit) {
  Harness h;
  Updater u = h.updater();
  h.server.set("/f", std::string(100, 'x'));
  auto body = u.get(Context::background(), h.server.url("/f"), 100);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 100u);
  EXPECT_THAT(h.server.userAgents(), ElementsAre("tarvo-edge-agent/1.0"));

  auto over = u.get(Context::background(), h.server.url("/f"), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "GET " + h.server.url("/f") + ": exceeds 99 bytes");

  h.server.set("/gone", "no", 410);
  auto gone = u.get(Context::background(), h.server.url("/gone"), 100);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "GET " + h.server.url("/gone") + ": HTTP 410");
}

TEST(Get, FollowsRedirectsThatStayAllowed) {
  Harness h;
  Updater u = h.updater();
  h.server.set("/real", "payload");
  h.server.redirect("/moved", "/real", 301);
  h.server.redirect("/hop", h.server.url("/moved"), 307);
  auto body = u.get(Context::background(), h.server.url("/hop"), 100);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "payload");

  h.server.redirect("/away", "http://example.com/evil.exe");
  auto away = u.get(Context::background(), h.server.url("/away"), 100);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), "update url \"http://example.com/evil.exe\" must be https");

  h.server.redirect("/loop", "/loop");
  auto loop = u.get(Context::background(), h.server.url("/loop"), 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "GET " + h.server.url("/loop") + ": stopped after 10 redirects");
  EXPECT_EQ(h.server.hits("/loop"), 11);
}

// ---- Check ----

TEST(Check, InstallsANewerSignedBuild) {
  Harness h;
  Updater u = h.updater();
  auto r = u.Check(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->updated);
  EXPECT_EQ(r->current, "1.0");
  EXPECT_EQ(r->published, "2.0");
  EXPECT_EQ(r->note, "");
  EXPECT_EQ(testkit::readFile(h.exe), h.newBinary);
  EXPECT_EQ(testkit::readFile(h.exe + ".old"), kOldBinary);  // what the running process runs from
  EXPECT_FALSE(fs::exists(h.exe + ".new"));
#ifndef _WIN32  // Windows starts any file it can read; there is no execute bit
  struct stat st {};
  ASSERT_EQ(::stat(h.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  EXPECT_THAT(h.lines, ElementsAre("nueva versión 2.0 (build 2000 > 1000) — descargando " + kAssetName,
                                   "actualizado a 2.0 — reiniciando"));
  EXPECT_EQ(h.server.hits("/dl/" + kOtherAsset), 0);  // only this platform's file
}

TEST(Check, AnUpperCaseDigestInTheManifestMatches) {
  Harness h;
  auto& a = h.release.manifest.Assets[kPlatform];
  a.SHA256 = to_lower_ascii(a.SHA256);
  for (char& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.release.sign(kPlatform);  // the signed message lower-cases it again
  h.server.publish("/dl/", h.release);
  auto r = h.updater().Check(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->updated);
}

TEST(Check, TheSameOrAnOlderBuildIsUpToDateWithoutLookingFurther) {
  for (int64_t published : {1000, 999}) {
    SCOPED_TRACE(published);
    Harness h;
    Release same("1.0-same", published);
    same.manifest.Assets[kPlatform] = update::Asset{"../nonsense", "", 0, "unsigned"};
    h.server.publish("/dl/", same);
    auto r = h.updater().Check(Context::background());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->updated);
    EXPECT_EQ(r->note, "al día");
    EXPECT_EQ(r->published, "1.0-same");
    h.expectUntouched();
  }
}

// Nothing on disk changes unless every check passed.
TEST(Check, BadInputLeavesTheExecutableAlone) {
  const std::string manifestPath = "/dl/manifest.json";
  const struct {
    const char* name;
    std::function<void(Harness&)> prepare;
    std::function<std::string(Harness&)> err;
  } cases[] = {
      {"manifest over 1 MiB",
       [&](Harness& h) { h.server.set(manifestPath, std::string(kMaxManifestBytes + 1, ' ')); },
       [&](Harness& h) { return "manifest: GET " + h.server.url(manifestPath) + ": exceeds 1048576 bytes"; }},
      {"manifest missing", [&](Harness& h) { h.server.set(manifestPath, "", 404); },
       [&](Harness& h) { return "manifest: GET " + h.server.url(manifestPath) + ": HTTP 404"; }},
      {"manifest not JSON", [&](Harness& h) { h.server.set(manifestPath, "<html>503</html>"); },
       [](Harness&) { return std::string("update: manifest: "); }},
      {"asset larger than declared",
       [&](Harness& h) { h.server.set("/dl/" + kAssetName, h.newBinary + "!"); },
       [&](Harness& h) {
         return "download: GET " + h.server.url("/dl/" + kAssetName) + ": exceeds " +
                std::to_string(h.newBinary.size()) + " bytes";
       }},
      {"short download", [&](Harness& h) { h.server.set("/dl/" + kAssetName, h.newBinary.substr(1)); },
       [&](Harness& h) {
         return "download: got " + std::to_string(h.newBinary.size() - 1) + " bytes, manifest says " +
                std::to_string(h.newBinary.size());
       }},
      {"asset over 200 MiB",
       [&](Harness& h) {
         h.release.manifest.Assets[kPlatform].Size = kMaxAssetBytes + 1;
         h.release.sign(kPlatform);
         h.server.publish("/dl/", h.release);
       },
       [&](Harness&) { return "asset " + kAssetName + " too large (209715201 bytes)"; }},
      {"wrong digest",
       [&](Harness& h) { h.server.set("/dl/" + kAssetName, std::string(h.newBinary.size(), 'Z')); },
       [](Harness&) { return std::string("download: sha256 mismatch — binary discarded"); }},
      {"bad signature",
       [&](Harness& h) {
         h.release.manifest.Assets[kPlatform].Signature = h.release.manifest.Assets[kOtherPlatform].Signature;
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("update: signature does not verify"); }},
      {"missing signature",
       [&](Harness& h) {
         h.release.manifest.Assets[kPlatform].Signature = "";
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("update: malformed signature"); }},
      {"signature over an upper-case digest",
       [&](Harness& h) {
         auto& a = h.release.manifest.Assets[kPlatform];
         for (char& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         const std::string msg = update::SigningMessage("2.0", 2000, kPlatform, a);
         const std::string upper = msg.substr(0, msg.find("sha256=") + 7) + a.SHA256 +
                                   msg.substr(msg.find("\nsize="));
         a.Signature = base64::EncodeStd(h.release.key.Sign(upper).value());
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("update: signature does not verify"); }},
      {"asset name with a directory",
       [&](Harness& h) {
         h.release.manifest.Assets[kPlatform].File = "../" + kAssetName;
         h.release.sign(kPlatform);
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("update: invalid asset file name"); }},
      {"asset name that is no URL",
       [&](Harness& h) {
         h.release.manifest.Assets[kPlatform].File = "agent%zz";
         h.release.sign(kPlatform);
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("parse \"agent%zz\": invalid URL escape \"%zz\""); }},
      {"no entry for this platform",
       [&](Harness& h) {
         h.release.manifest.Assets.erase(kPlatform);
         h.server.publish("/dl/", h.release);
       },
       [&](Harness&) { return "update: manifest has no asset for this platform (" + kPlatform + ")"; }},
      {"manifest redirected to plain http elsewhere",
       [&](Harness& h) { h.server.redirect(manifestPath, "http://updates.example.com/manifest.json"); },
       [](Harness&) {
         return std::string("manifest: update url \"http://updates.example.com/manifest.json\" must be https");
       }},
      {"asset redirected to plain http elsewhere",
       [&](Harness& h) { h.server.redirect("/dl/" + kAssetName, "http://198.51.100.7/agent"); },
       [](Harness&) { return std::string("download: update url \"http://198.51.100.7/agent\" must be https"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.prepare(h);
    auto r = h.updater().Check(Context::background());
    ASSERT_FALSE(r);
    const std::string want = c.err(h);
    if (want.ends_with(": ")) {
      EXPECT_THAT(r.error().message(), StartsWith(want));
    } else {
      EXPECT_EQ(r.error().message(), want);
    }
    h.expectUntouched();
  }
}

TEST(Check, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
  Harness h;
  config::Config cfg = h.cfg();
  cfg.UpdateURL = "http://updates.example.com/dl/manifest.json";
  auto r = h.updater(cfg).Check(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "manifest: update url \"http://updates.example.com/dl/manifest.json\" must be https");
  h.expectUntouched();
}

TEST(Check, AFailedInstallIsReportedAndUndone) {
  Harness h;
  // A directory where the old executable should go: the first rename fails for real.
  fs::create_directories(h.exe + ".old/occupied");
  auto r = h.updater().Check(Context::background());
  ASSERT_FALSE(r);
#ifdef _WIN32  // the system's reason: Windows will not replace a folder
  const std::string exe = testkit::nativePath(h.exe);
  EXPECT_THAT(r.error().message(), StartsWith("install: rename " + exe + " " + exe + ".old: "));
#else
  EXPECT_EQ(r.error().message(),
            "install: rename " + h.exe + " " + h.exe + ".old: is a directory");
#endif
  EXPECT_EQ(testkit::readFile(h.exe), kOldBinary);
  EXPECT_FALSE(fs::exists(h.exe + ".new"));
}

// ---- swapBinary ----

// The system's file operations, with a journal of the calls and one step made to fail.
class Recording final : public ExeFiles {
 public:
  std::shared_ptr<ExeFiles> real = SystemExeFiles();
  std::vector<std::string> calls;
  std::string failRenameFrom;  // a Rename of this path fails
  bool failWrite = false;

  Status WriteExecutable(const std::string& path, std::string_view data) override {
    calls.push_back("write+flush " + fs::path(path).filename().string());
    if (failWrite) {
      // Part of the file reached the disk before the failure.
      (void)real->WriteExecutable(path, data.substr(0, data.size() / 2));
      return fail("write " + path + ": no space left on device");
    }
    return real->WriteExecutable(path, data);
  }
  Status MakeExecutable(const std::string& path) override { return real->MakeExecutable(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    if (from == failRenameFrom) return fail("rename " + from + " " + to + ": input/output error");
    return real->Rename(from, to);
  }
  Status Remove(const std::string& path) override { return real->Remove(path); }
  Status SyncDir(const std::string& path) override {
    calls.push_back("sync dir");
    return real->SyncDir(path);
  }
};

TEST(SwapBinary, FlushesTheNewFileBeforeTheRenames) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  dir.file("agent.old", "from an update before");
  Recording files;
  ASSERT_TRUE(swapBinary(exe, "new", files));
  EXPECT_THAT(files.calls, ElementsAre("write+flush agent.new", "rename agent agent.old",
                                       "rename agent.new agent", "sync dir"));
  EXPECT_EQ(testkit::readFile(exe), "new");
  EXPECT_EQ(testkit::readFile(exe + ".old"), "old");
  EXPECT_FALSE(fs::exists(exe + ".new"));
}

TEST(SwapBinary, AFailedFinalRenamePutsTheExecutableBack) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  Recording files;
  files.failRenameFrom = exe + ".new";  // the final rename
  auto st = swapBinary(exe, "new", files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + exe + ".new " + exe + ": input/output error");
  EXPECT_THAT(files.calls, ElementsAre("write+flush agent.new", "rename agent agent.old",
                                       "rename agent.new agent", "rename agent.old agent"));
  EXPECT_EQ(testkit::readFile(exe), "old");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST(SwapBinary, APartialWriteLeavesNoNewFile) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  Recording files;
  files.failWrite = true;
  auto st = swapBinary(exe, "new binary", files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + exe + ".new: no space left on device");
  EXPECT_EQ(testkit::readFile(exe), "old");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_THAT(files.calls, ElementsAre("write+flush agent.new"));  // no rename was tried
}

TEST(CleanupOldBinary, RemovesWhatAnUpdateLeftBeside) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "current");
  dir.file("agent.old", "previous");
  dir.file("agent.new", "half");
  auto files = SystemExeFiles();
  cleanupOldBinary([&]() -> Result<std::string> { return exe; }, *files);
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_EQ(testkit::readFile(exe), "current");
  // Nothing to remove, or no path at all: nothing happens.
  cleanupOldBinary([&]() -> Result<std::string> { return exe; }, *files);
  cleanupOldBinary([]() -> Result<std::string> { return fail("no path"); }, *files);
  EXPECT_EQ(testkit::readFile(exe), "current");
}

// ---- Timing ----

TEST(Timing, TheEnvironmentCanOnlyBringTheFirstCheckForward) {
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds first;
  } cases[] = {
      {std::nullopt, 90s}, {"2", 2s},   {" 0.25 ", 250ms}, {"0", 0ms},  {"89.5", 89500ms},
      {"500", 90s},        {"-1", 90s}, {"abc", 90s},      {"", 90s},   {"1e999", 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Timing t = Timing::FromEnvironment([&](const std::string& name) -> std::optional<std::string> {
      return name == kFirstCheckEnv ? c.value : std::nullopt;
    });
    EXPECT_EQ(t.first_check, c.first);
    EXPECT_EQ(t.interval, 6h);
    EXPECT_EQ(t.check_limit, 10min);
  }
}

// ---- updateLoop ----

struct LoopHarness : Harness {
  std::shared_ptr<link::Agent> agent;
  LoopDeps loop;

  explicit LoopHarness(std::optional<bool> autoUpdate = std::nullopt) {
    config::Config c = cfg();
    c.AutoUpdate = autoUpdate;
    link::AgentDeps ad;
    ad.no_spool = true;
    agent = link::Agent::NewAgent(c, log.logger(), ad);
    loop.build = build();
    loop.updater = deps();
    loop.timing.first_check = 20ms;
    loop.timing.interval = 20ms;
  }
  std::pair<std::string, std::string> state() const {
    auto u = agent->status().Update;
    return {u["state"].get<std::string>(), u["detail"].get<std::string>()};
  }
};

TEST(UpdateLoop, OffIsReportedOnceAfterTheCleanup) {
  LoopHarness h(false);
  h.dir.file("tarvo-edge-agent.old", "previous");
  bool applied = false;
  updateLoop(Context::background(), *h.agent, [&] { applied = true; }, h.loop);  // returns at once
  EXPECT_FALSE(applied);
  EXPECT_FALSE(fs::exists(h.exe + ".old"));
  EXPECT_EQ(h.state(), std::make_pair(std::string("off"), std::string("auto_update desactivado en config.json")));
  EXPECT_EQ(h.log.matching("auto-update off: auto_update desactivado en config.json").size(), 1u);
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 0);
}

TEST(UpdateLoop, ReportsUpToDateAndKeepsChecking) {
  LoopHarness h;
  Release same("1.0", 1000);
  h.server.publish("/dl/", same);
  EXPECT_EQ(h.state(), std::make_pair(std::string(), std::string()));  // before the first check
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.server.hits("/dl/manifest.json") < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ctx.cancel();
  t.join();
  EXPECT_GE(h.server.hits("/dl/manifest.json"), 3);
  EXPECT_EQ(h.state(), std::make_pair(std::string("ok"), std::string("al día")));
}

TEST(UpdateLoop, AFailedCheckIsLoggedAndRecorded) {
  LoopHarness h;
  h.server.set("/dl/manifest.json", "", 500);
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  const std::string err = "manifest: GET " + h.server.url("/dl/manifest.json") + ": HTTP 500";
  ASSERT_TRUE(h.log.waitFor("auto-update: " + err));
  ctx.cancel();
  t.join();
  EXPECT_EQ(h.state(), std::make_pair(std::string("error"), err));
}

TEST(UpdateLoop, AnInstalledUpdateAsksForTheRestartAndStops) {
  LoopHarness h;
  int applied = 0;
  // No cancel: the loop ends by itself after the update.
  updateLoop(Context::background(), *h.agent, [&] {
    ++applied;
    EXPECT_EQ(h.state().first, "applied");  // recorded before the restart is asked for
  }, h.loop);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(h.state(), std::make_pair(std::string("applied"), std::string("2.0")));
  EXPECT_EQ(testkit::readFile(h.exe), h.newBinary);
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 1);
  EXPECT_EQ(h.log.matching("actualizado a 2.0 — reiniciando").size(), 1u);
}

TEST(UpdateLoop, AStopDuringACheckIsNoFailure) {
  LoopHarness h;
  h.server.stall("/dl/manifest.json");
  h.loop.timing.first_check = 0ms;
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.server.hits("/dl/manifest.json") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ctx.cancel();
  t.join();  // the request in flight ends with the run
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 1);
  EXPECT_EQ(h.state(), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(h.log.matching("auto-update:").empty());
}

TEST(UpdateLoop, EndsDuringTheFirstWait) {
  LoopHarness h;
  h.loop.timing = Timing{};  // the real 90 seconds
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  ctx.cancel();
  t.join();  // returns without waiting the period out
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 0);
  EXPECT_EQ(h.state(), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace edge::selfupdate
