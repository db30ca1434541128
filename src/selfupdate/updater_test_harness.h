// Test helper of src/selfupdate's tests: a running "executable" in a temporary folder, a
// publisher with a release newer than it, and the server that hands the release out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "selfupdate/selfupdate_test_util.h"
#include "selfupdate/updater.h"

namespace edge::selfupdate::testutil {

inline const std::string kOldBinary = "#!/bin/sh\necho old build\n";
inline const std::string kPlatform = update::PlatformKey();
inline const std::string kAssetName = "tarvo-edge-agent-" + kPlatform;
// Another platform's file in the same release, which this build must never fetch.
inline const bool kOnWindows = kPlatform.starts_with("windows");
inline const std::string kOtherPlatform = kOnWindows ? "linux-amd64" : "windows-amd64";
inline const std::string kOtherAsset = kOnWindows ? "tarvo-edge-agent-linux-amd64" : "tarvo-edge-agent.exe";

// The executable of build 1.0 (1000) and a published, signed 2.0 (2000) for this platform and
// another.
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
    EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
    EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
  }
};

}  // namespace edge::selfupdate::testutil
