/*
 * Runs the update command in-process against a test publisher and checks its exact console text,
 * its errors and the files it leaves on disk. A Desk holds one scenario: a temporary folder with
 * an installed executable, a published release and a saved configuration that points at the
 * publisher. Its run() hands these to updateCommand, and the text collects in the Desk's streams,
 * so a test that compares output uses a new Desk for each run it compares. The last test goes
 * through RunCLI instead, to prove the command is registered.
 */
#include "cli/update_command.h"

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/test_support.h"
#include "cli/app.h"
#include "selfupdate/selfupdate_test_util.h"

namespace edge::cli {
namespace {

using selfupdate::testutil::Release;
using selfupdate::testutil::UpdateServer;
namespace fs = std::filesystem;

const std::string kAsset = "tarvo-edge-agent-" + update::PlatformKey();

// An installed build 1.0 (build 1000) and a publisher.
struct Desk {
  // Members are built in this order, and exe writes its file into dir, so dir has to stay ahead of
  // it.
  testkit::TempDir dir{"update-cmd"};
  std::string exe = dir.file("tarvo-edge-agent", "build 1.0");
  UpdateServer server;
  Release release;
  std::string configPath;
  std::ostringstream out, err;

  // Build 2000 is published as version 2.0, every other number as 0.9. Without autoUpdate the key
  // is left out of the saved file.
  explicit Desk(int64_t published = 2000, std::optional<bool> autoUpdate = std::nullopt)
      : release(published == 2000 ? "2.0" : "0.9", published) {
    release.add(update::PlatformKey(), kAsset, "build 2.0, a little longer");
    server.publish("/dl/", release);
    config::Config cfg = config::Config::Default(dir.sub("config.json"));
    cfg.UpdateURL = server.url("/dl/manifest.json");
    cfg.AutoUpdate = autoUpdate;
    EXPECT_TRUE(cfg.Save());
    configPath = cfg.Path();
  }
  Status run(std::vector<std::string> args, std::string key = "") {
    Env env{out, err};
    // An empty environment keeps variables of the machine running the tests out of the result.
    env.getenv = [](const std::string&) { return std::optional<std::string>(); };
    args.push_back("--config");
    args.push_back(configPath);
    selfupdate::UpdaterDeps deps;
    // The update replaces the file at this path, so it must be the temporary one and not the
    // running test program.
    deps.executablePath = [p = exe]() -> Result<std::string> { return p; };
    return updateCommand(args, env, {"1.0", "1000", key.empty() ? release.publicKey() : key}, deps);
  }
};

TEST(UpdateCommand, CheckOnlyReportsBothVersionsEvenForAnOlderBuild) {
  // 900 is below the installed build 1000, yet --check reports it just the same.
  for (int64_t published : {2000, 900}) {
    Desk d(published);
    // Not even the signature is looked at.
    d.release.manifest.Assets.begin()->second.Signature = "unsigned";
    d.server.publish("/dl/", d.release);
    ASSERT_TRUE(d.run({"--check"}));
    EXPECT_EQ(d.out.str(), published == 2000 ? "actual 1.0 (build 1000) · publicada 2.0 (build 2000)\n"
                                             : "actual 1.0 (build 1000) · publicada 0.9 (build 900)\n");
    EXPECT_EQ(d.server.hits("/dl/" + kAsset), 0);
    EXPECT_EQ(testkit::readFile(d.exe), "build 1.0");
  }
}

// What --check prints was not signed by anyone yet: a control character stays off the console.
TEST(UpdateCommand, CheckOnlyShowsAnUnsignedVersionEscaped) {
  Desk d;
  // The escape sequence would clear a terminal and the carriage return would go back over the
  // line; the expected text shows both as quoted escapes.
  d.release.manifest.Version = "2.0\x1b[2J\rOK";
  d.server.publish("/dl/", d.release);
  ASSERT_TRUE(d.run({"--check"}));
  EXPECT_EQ(d.out.str(), "actual 1.0 (build 1000) · publicada \"2.0\\x1b[2J\\rOK\" (build 2000)\n");
}

TEST(UpdateCommand, CheckOnlyErrorsComeWithoutThePrefix) {
  Desk d;
  // Errors after the updater is built are passed on unchanged; only a failure to build it gets the
  // "auto-update no disponible" prefix.
  d.server.set("/dl/manifest.json", "", 404);
  auto st = d.run({"--check"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GET " + d.server.url("/dl/manifest.json") + ": HTTP 404");
  d.server.set("/dl/manifest.json", R"({"schema":3})");
  EXPECT_EQ(d.run({"--check"}).error().message(), "update: unsupported manifest schema 3");
}

TEST(UpdateCommand, InstallsAndSaysHowToRestart) {
  Desk d;
  ASSERT_TRUE(d.run({}));
  // The first two lines come from the updater through the log callback, the third from the command
  // itself.
  EXPECT_EQ(d.out.str(),
            "nueva versión 2.0 (build 2000 > 1000) — descargando " + kAsset + "\n"
            "actualizado a 2.0 — reiniciando\n"
            "actualizado a 2.0 — reinicia el servicio (`tarvo-edge-agent restart`)\n");
  EXPECT_EQ(testkit::readFile(d.exe), "build 2.0, a little longer");
  EXPECT_EQ(testkit::readFile(d.exe + ".old"), "build 1.0");  // removed by the next agent start
}

TEST(UpdateCommand, UpToDateAndFailures) {
  // The same build number means nothing to install, although the version texts differ (0.9 against
  // 1.0).
  Desk same(1000);
  ASSERT_TRUE(same.run({}));
  EXPECT_EQ(same.out.str(), "al día\n");

  Desk bad;
  // Exactly as long as the real 26-byte asset, so the hash and not the size is what fails.
  bad.server.set("/dl/" + kAsset, std::string(26, '?'));
  auto st = bad.run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download: sha256 mismatch — binary discarded");
  EXPECT_EQ(testkit::readFile(bad.exe), "build 1.0");
  EXPECT_FALSE(fs::exists(bad.exe + ".new"));
}

TEST(UpdateCommand, RefusesWhenUpdatingIsOff) {
  Desk off(2000, false);
  // The refusal comes while the updater is built, before --check is looked at, so both forms give
  // the same message.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    auto st = off.run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "auto-update no disponible: auto_update desactivado en config.json");
  }
  Desk badKey;
  EXPECT_EQ(badKey.run({}, "bm90IGEga2V5").error().message(),
            "auto-update no disponible: update: public key must be 32 bytes, got 9");
  EXPECT_EQ(off.server.hits("/dl/manifest.json"), 0);
}

TEST(UpdateCommand, IsInTheCommandTable) {
  // This build's own settings: without a key the command refuses with the reason.
  std::ostringstream out, err;
  Env env{out, err};
  env.getenv = [](const std::string&) { return std::optional<std::string>(); };
  // No config.json is written here; a missing file loads as the defaults.
  testkit::TempDir dir;
  const int code = RunCLI({"update", "--check", "--config", dir.sub("config.json")}, env);
  if (UpdatePubKey().empty()) {
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err.str(), "error: auto-update no disponible: build sin llave de actualización (dev)\n");
  }
  std::ostringstream out2, err2;
  Env env2{out2, err2};
  // The unknown flag fails in parsing, which also prints the flag help to the error stream.
  EXPECT_EQ(RunCLI({"update", "--bogus"}, env2), 1);
  EXPECT_THAT(err2.str(), ::testing::HasSubstr("-check\n    \tsolo consulta; no instala\n"));
}

}  // namespace
}  // namespace edge::cli
