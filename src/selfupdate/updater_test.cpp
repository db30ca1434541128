/*
 * Exercises the self-updater against a local HTTP server and a throwaway executable in a temporary
 * folder. A Harness publishes a signed 2.0 (build 2000) for an agent at 1.0 (build 1000); a test
 * then alters one part of that picture, obtains an Updater through newUpdater and runs Check or
 * get. Check takes a lock, fetches the manifest, compares builds, verifies this platform's entry,
 * downloads, compares size and digest, and then swaps the files. The prefixes "manifest: ",
 * "download: " and "install: " in the expected errors show which step stopped it. The Harness
 * constructor has already published, so a test that edits the release has to publish it again
 * before calling Check.
 */
#include "selfupdate/updater.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "base/text.h"
#include "link/agent.h"
#include "net/http_client.h"
#include "net/test_util.h"
#include "selfupdate/selfupdate_fake_files.h"
#include "selfupdate/selfupdate_test_util.h"
#include "selfupdate/updater_test_harness.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace edge::selfupdate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RecordingFiles;
using testutil::Release;
using testutil::UpdateServer;
namespace fs = std::filesystem;
using testutil::Harness;
using testutil::kAssetName;
using testutil::kOldBinary;
using testutil::kOnWindows;
using testutil::kOtherAsset;
using testutil::kOtherPlatform;
using testutil::kPlatform;


// ---- newUpdater ----

TEST(NewUpdater, EveryReasonForBeingOff) {
  Harness h;
  const struct {
    const char* name;
    // nullopt means the setting is absent from the configuration; those cases get past the first
    // check and fail on the key, the build number or the executable instead.
    std::optional<bool> autoUpdate;
    BuildSettings build;
    bool exeFound;
    // The full message is compared, so a change of wording in newUpdater has to be made here as
    // well.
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
  // The cases also fix the order of the checks: the configuration wins over a missing key. "AAAA"
  // is valid Base64 but decodes to 3 bytes, while "-_-_" stops at byte 0 because '-' is not in the
  // standard alphabet. The twenty nines of the overflow case do not fit in an int64_t, whose
  // maximum is 9223372036854775807, and are reported like a missing build number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = h.cfg();
    cfg.AutoUpdate = c.autoUpdate;
    UpdaterDeps d = h.deps();
    if (!c.exeFound) d.executablePath = []() -> Result<std::string> { return fail("readlink: gone"); };
    auto u = newUpdater(cfg, {}, c.build, d);
    // ASSERT rather than EXPECT: the next line reads the error, which exists only when newUpdater
    // failed.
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
  // Captures link by reference, so link has to outlive every call made through d.
  d.executablePath = [&]() -> Result<std::string> { return link; };
  config::Config cfg = h.cfg();
  cfg.AutoUpdate = true;
  // The blanks and the newline around the URL, the build number and the key must be dropped, as
  // values read from files or build settings often carry them.
  cfg.UpdateURL = "  https://updates.example.net/edge/manifest.json \n";
  // The build number also has a leading plus sign: " +1794684500\n" must parse to 1794684500.
  auto u = newUpdater(cfg, {}, {"1.0", " +1794684500\n", " " + h.release.publicKey() + "\n"}, d);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->ManifestURL, "https://updates.example.net/edge/manifest.json");
  EXPECT_EQ(u->CurrentBuild, 1794684500);
  EXPECT_EQ(u->CurrentVer, "1.0");
  EXPECT_EQ(u->Platform, kPlatform);
  EXPECT_EQ(u->Pub, h.release.key.PublicKey());
  // The expected side is made canonical too, because the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(u->ExePath, fs::canonical(h.exe).string());  // the link resolved

  // A URL of blanks alone counts as not set and selects the built-in address.
  cfg.UpdateURL = " ";
  // The lookup succeeds here but names a file that does not exist. That is not a reason for being
  // off: the path is kept as given, unlike a failed lookup, which turns the updater off.
  d.executablePath = []() -> Result<std::string> { return std::string("/nonexistent/agent"); };
  u = newUpdater(cfg, {}, h.build(), d);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ManifestURL, "https://tarvo.example.com/downloads/edge-agent/latest/manifest.json");
  EXPECT_EQ(u->ExePath, "/nonexistent/agent");  // unresolved when resolving fails
}

// ---- allowedUpdateURL ----

// A lab's publisher on another machine over plain http is reached only when the configuration
// allows insecure http; otherwise every check fails before a request leaves (the proxy, which
// stands in for that publisher, sees nothing).
TEST(AllowedUpdateURL, PlainHttpPublisherElsewhereOnlyWhenAllowed) {
  // The second argument widens plain http to other hosts and nothing more; ftp stays refused.
  EXPECT_TRUE(allowedUpdateURL("http://10.0.0.5/m.json", true));
  EXPECT_FALSE(allowedUpdateURL("ftp://10.0.0.5/m.json", true));

  net::nettest::TinyProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  Harness h;
  UpdaterDeps d = h.deps();
  // The client gets its proxy settings through this lookup function, so the test does not have to
  // change the environment of the process.
  d.http = net::NewHttpClient({[&](const std::string& name) { return name == "http_proxy" ? proxy_url : ""; }});
  config::Config cfg = h.cfg();
  cfg.UpdateURL = "http://updates.lab:8080/dl/manifest.json";
  // newUpdater accepts the URL as it is; the refusal comes from Check, which is why this assertion
  // expects success.
  auto strict = newUpdater(cfg, {}, h.build(), d);
  ASSERT_TRUE(strict) << strict.error().message();
  auto refused = strict->Check(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifest: update url \"" + cfg.UpdateURL + "\" must be https");
  EXPECT_TRUE(proxy.requests().empty());

  cfg.AllowInsecureHTTP = true;
  auto lab = newUpdater(cfg, {}, h.build(), d);
  ASSERT_TRUE(lab) << lab.error().message();
  auto reached = lab->Check(Context::background());
  ASSERT_FALSE(reached);  // the proxy's answer is no manifest
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client talking to an HTTP proxy puts the whole URL in the request line, so this shows that
  // the request was meant for updates.lab and not for the proxy itself.
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + cfg.UpdateURL + " HTTP/1.1\r\n")) << proxy.requests()[0];
  h.expectUntouched();
}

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
  // The bracket is never closed, so parsing fails before the https rule is reached. Only the start
  // of the message is compared, leaving the parser free in its explanation.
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

  // The limit is inclusive: the same 100 bytes pass with a limit of 100 and fail with 99, with an
  // error and no truncated body.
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
  // The chain is /hop (307, absolute Location), /moved (301, relative Location), /real. The
  // relative one has to be resolved against the URL that answered.
  h.server.redirect("/hop", h.server.url("/moved"), 307);
  auto body = u.get(Context::background(), h.server.url("/hop"), 100);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "payload");

  // A redirect target goes through the same URL rule as the first address, so the error names the
  // target and not the URL that was asked for.
  h.server.redirect("/away", "http://example.com/evil.exe");
  auto away = u.get(Context::background(), h.server.url("/away"), 100);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), "update url \"http://example.com/evil.exe\" must be https");

  h.server.redirect("/loop", "/loop");
  auto loop = u.get(Context::background(), h.server.url("/loop"), 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "GET " + h.server.url("/loop") + ": stopped after 10 redirects");
  // One original request plus the 10 redirects followed; the eleventh answer is again a redirect
  // and ends the loop.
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
  // The download is staged as ".new" beside the executable and moved into place, so nothing of
  // that name may remain.
  EXPECT_FALSE(fs::exists(h.exe + ".new"));
#ifndef _WIN32  // Windows starts any file it can read; there is no execute bit
  // The mask 0777 drops the file type bits from st_mode and leaves the permissions. Without the
  // execute bits the agent could not be started again.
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
  // Lower-casing first gives the loop below a known starting point. The cast to unsigned char is
  // needed because toupper is undefined for negative char values.
  a.SHA256 = to_lower_ascii(a.SHA256);
  for (char& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.release.sign(kPlatform);  // the signed message lower-cases it again
  h.server.publish("/dl/", h.release);
  auto r = h.updater().Check(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->updated);
}

TEST(Check, TheSameOrAnOlderBuildIsUpToDateWithoutLookingFurther) {
  // 1000 equals the running build and 999 is older; only a greater number counts as an update,
  // whatever the version text says.
  for (int64_t published : {1000, 999}) {
    SCOPED_TRACE(published);
    Harness h;
    Release same("1.0-same", published);
    // This entry would fail the name, size and signature checks. Check still succeeds, which shows
    // that it compares build numbers before it looks at the asset.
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
    // Runs on a harness that already serves a good release, so that each case spoils just what its
    // name says.
    std::function<void(Harness&)> prepare;
    // A function rather than a string, because the text holds the server's URL and the size of the
    // binary, known only once the harness exists. A result ending in ": " is compared as a prefix.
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
         // The manifest's Size is the download limit: newBinary has 25 + 4096 = 4121 bytes, so one
         // extra byte gives "exceeds 4121 bytes".
         return "download: GET " + h.server.url("/dl/" + kAssetName) + ": exceeds " +
                std::to_string(h.newBinary.size()) + " bytes";
       }},
      {"short download", [&](Harness& h) { h.server.set("/dl/" + kAssetName, h.newBinary.substr(1)); },
       [&](Harness& h) {
         // Too few bytes do not trip the limit, so the length is compared after the download: 4120
         // received against 4121 declared.
         return "download: got " + std::to_string(h.newBinary.size() - 1) + " bytes, manifest says " +
                std::to_string(h.newBinary.size());
       }},
      {"asset over 200 MiB",
       [&](Harness& h) {
         // Only the declared size grows, to 200 * 1048576 + 1 = 209715201. Signing again keeps the
         // signature valid, so the size is what gets refused.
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
         // A well-formed signature made for the other platform's entry: it decodes, so the error
         // is "does not verify" and not "malformed".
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
         // Rebuilds the signed text with the digest in upper case: everything up to and including
         // "sha256=" (7 characters), the altered digest, then the rest from the line "size=".
         // SigningMessage lower-cases the digest, so a signature over this text must not match.
         const std::string upper = msg.substr(0, msg.find("sha256=") + 7) + a.SHA256 +
                                   msg.substr(msg.find("\nsize="));
         a.Signature = base64::EncodeStd(h.release.key.Sign(upper).value());
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("update: signature does not verify"); }},
      {"asset name with a directory",
       [&](Harness& h) {
         // Signed again so that the entry fails on its name and not on its signature.
         h.release.manifest.Assets[kPlatform].File = "../" + kAssetName;
         h.release.sign(kPlatform);
         h.server.publish("/dl/", h.release);
       },
       [](Harness&) { return std::string("update: invalid asset file name"); }},
      {"asset name that is no URL",
       [&](Harness& h) {
         // No directory in the name, so the manifest's own checks accept it; it fails later, when
         // the name is resolved against the manifest's URL, because "%zz" is no valid escape.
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
    // A fresh harness for each case keeps one case's damage out of the next.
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

// A publisher's site on the internet, which this machine cannot reach: requests for its URLs get
// fixed answers, every other request goes to the real client.
class RemoteSite final : public net::HttpClient {
 public:
  std::shared_ptr<net::HttpClient> real = net::NewHttpClient();
  std::map<std::string, net::HttpResponse> answers;  // by URL

  void redirect(const std::string& url, const std::string& location) {
    net::HttpResponse r;
    r.status = 302;
    r.headers.Set("Location", location);
    answers[url] = r;
  }
  // Matches on the exact URL and hands back a 302 as it stands. Following it is left to the
  // updater, whose URL rule is what the test below observes.
  Result<net::HttpResponse> Do(const Context& ctx, const net::HttpRequest& req) override {
    auto it = answers.find(req.url);
    if (it != answers.end()) return it->second;
    return real->Do(ctx, req);
  }
};

// Plain http to loopback is fine when the configuration itself names it, but not as the target of
// a redirect from a remote https site.
TEST(Get, ARemoteSiteCannotSendTheAgentToThisMachinesPlainHttp) {
  const std::string site = "https://updates.example.net/dl/";
  const struct {
    const char* name;
    bool manifestMoves;  // else the executable's download does
    bool byName;         // localhost rather than 127.0.0.1
    const char* prefix;
  } cases[] = {
      {"manifest to 127.0.0.1", true, false, "manifest: "},
      {"manifest to localhost", true, true, "manifest: "},
      {"download to 127.0.0.1", false, false, "download: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.set("/private", "what a service on this machine answers");
    std::string target = h.server.url("/private");
    if (c.byName) target.replace(target.find("127.0.0.1"), 9, "localhost");
    auto remote = std::make_shared<RemoteSite>();
    if (c.manifestMoves) {
      remote->redirect(site + "manifest.json", target);
    } else {
      net::HttpResponse m;
      m.status = 200;
      m.body = h.release.json();
      // The manifest is genuine and signed, so Check gets as far as the download, whose URL is the
      // asset's file name resolved against the manifest's URL.
      remote->answers[site + "manifest.json"] = m;
      remote->redirect(site + kAssetName, target);
    }
    config::Config cfg = h.cfg();
    cfg.UpdateURL = site + "manifest.json";
    UpdaterDeps d = h.deps();
    d.http = remote;
    auto u = newUpdater(cfg, {}, h.build(), d);
    ASSERT_TRUE(u);
    auto r = u->Check(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(c.prefix) + "update url " + quote(target) + " must be https");
    // The test server really listens at the target, so zero hits proves that the redirect was
    // refused before a request was sent.
    EXPECT_EQ(h.server.hits("/private"), 0);
    h.expectUntouched();
  }
}

// The platform is part of what is signed: a correct entry of another platform is no entry here.
TEST(Check, ASignedLinuxEntryMovedUnderWindowsDoesNotVerify) {
  Harness h;
  h.release.add("linux-amd64", "tarvo-edge-agent-linux-amd64", h.newBinary);
  // The copied entry keeps its signature, which was made over the text for "linux-amd64"; checked
  // as "windows-amd64" the signed text differs.
  h.release.manifest.Assets["windows-amd64"] = h.release.manifest.Assets["linux-amd64"];
  h.server.publish("/dl/", h.release);
  UpdaterDeps d = h.deps();
  // Overrides the key of the running build, so the test behaves the same on every system.
  d.platform = "windows-amd64";
  auto u = newUpdater(h.cfg(), {}, h.build(), d);
  ASSERT_TRUE(u);
  auto r = u->Check(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update: signature does not verify");
  EXPECT_EQ(h.server.hits("/dl/tarvo-edge-agent-linux-amd64"), 0);
  h.expectUntouched();
}

TEST(Check, AnotherUpdateUnderWayIsRefused) {
  Harness h;
  Updater u = h.updater();
  auto files = SystemExeFiles();
  // What the `update` command or the agent's loop holds while it checks and swaps.
  auto held = files->TryLock(u.ExePath + ".lock");
  // Two levels: held says that the lock call itself worked, *held that the lock was obtained.
  ASSERT_TRUE(held && *held);
  auto r = u.Check(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update: another update of " + u.ExePath + " is under way");
  // The lock is taken before the manifest is fetched, so a refused check costs no request.
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 0);
  h.expectUntouched();

  // Destroying the lock object releases the lock; the same Updater can then check again.
  held->reset();
  r = u.Check(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->updated);
  EXPECT_EQ(testkit::readFile(h.exe), h.newBinary);
}

TEST(ShownText, PrintableTextAsItIsAnythingElseQuoted) {
  // Quotes are added for control characters, for bytes that are not valid UTF-8 and for a
  // quotation mark in the text, which could otherwise pass for the quoted form. Accented letters
  // and the empty text stay bare.
  const struct {
    std::string in, out;
  } cases[] = {
      {"2026.11.14-9a6b6b18c6", "2026.11.14-9a6b6b18c6"},
      {"versión 2 · ñ", "versión 2 · ñ"},
      {"", ""},
      {"2.0\n2026/01/01 00:00:00 actualizado", "\"2.0\\n2026/01/01 00:00:00 actualizado\""},
      {"2.0\x1b]0;x\x07", "\"2.0\\x1b]0;x\\a\""},
      {"2.0\r", "\"2.0\\r\""},
      {"\xff", "\"\\xff\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(shownText(c.in), c.out) << c.in;
}

TEST(Check, AVersionWithControlCharactersIsLoggedEscaped) {
  Harness h;
  // Printed raw, this would clear a terminal and begin what looks like a new log entry.
  const std::string version = "2.0\x1b[2J\n2026/01/01 00:00:00 forged line";
  h.release.manifest.Version = version;
  // The version is part of the signed text, so changing it requires a new signature for the entry
  // to verify.
  h.release.sign(kPlatform);
  h.server.publish("/dl/", h.release);
  auto r = h.updater().Check(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(h.lines, ElementsAre("nueva versión " + quote(version) + " (build 2000 > 1000) — descargando " + kAssetName,
                                   "actualizado a " + quote(version) + " — reiniciando"));
}

#ifdef _WIN32
// The previous process still runs from ".old" when the new one starts: Windows refuses to delete
// it then, and the next check removes it.
TEST(Check, RemovesAnOldFileThePreviousProcessHeldAtTheStart) {
  Harness h;
  // Same build number as the running one, so Check installs nothing and the removal of ".old"
  // cannot be a side effect of a swap.
  Release same("1.0", 1000);
  h.server.publish("/dl/", same);
  const std::string old = h.dir.file("tarvo-edge-agent.old", "previous");
  // Sharing for reading but not for deletion makes Windows refuse to delete the file while this
  // handle is open, as it does for a running program.
  HANDLE held = CreateFileW(fs::path(old).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto files = SystemExeFiles();
  cleanupOldBinary(h.deps().executablePath, *files);
  EXPECT_TRUE(fs::exists(old));
  CloseHandle(held);
  auto r = h.updater().Check(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(testkit::readFile(h.exe), kOldBinary);
}
#endif

TEST(Check, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
  Harness h;
  config::Config cfg = h.cfg();
  cfg.UpdateURL = "http://updates.example.com/dl/manifest.json";
  // h.updater(cfg) expects newUpdater to succeed, so the refusal here belongs to Check.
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
  // Here the install first links the executable to ".old", which fails because that name exists;
  // the executable itself has not been moved by then.
  EXPECT_EQ(r.error().message(), "install: link " + h.exe + " " + h.exe + ".old: file exists");
#endif
  // expectUntouched does not fit, since it demands that no ".old" exists. What counts is that the
  // old build is still in place and the staged ".new" has been removed.
  EXPECT_EQ(testkit::readFile(h.exe), kOldBinary);
  EXPECT_FALSE(fs::exists(h.exe + ".new"));
}

}  // namespace
}  // namespace edge::selfupdate
