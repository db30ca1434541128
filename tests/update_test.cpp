// Self-update end to end, with the real binaries: a test build of the agent that trusts the
// committed test key runs from a temporary folder, the development server publishes the
// regular build signed by tarvo-release under its own (higher) build number, and the agent downloads,
// verifies, swaps and relaunches itself; the new process reconnects and removes ".old". The
// `update` command is run against the same server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/build_info.h"
#include "base/test_support.h"
#include "config/config.h"
#include "devserver/devserver.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "selfupdate/updater.h"
#include "update/update.h"

extern char** environ;

namespace edge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const fs::path kAgent = EDGE_AGENT_BINARY;                 // the regular build (the update)
const fs::path kTestKeyAgent = EDGE_AGENT_TESTKEY_BINARY;  // trusts the test key
const fs::path kReleaseTool = EDGE_RELEASE_BINARY;
const fs::path kTestKey = EDGE_UPDATE_TEST_KEY;
const std::string kLatest = "/downloads/edge-agent/latest/";

int64_t thisBuild() { return std::stoll(std::string(BuildUnix())); }
// The test build is older than the regular one, so the regular build, published under the
// number built into it, is an update for it.
constexpr int64_t kTestKeyBuild = EDGE_TESTKEY_BUILD_UNIX;
const std::string kAsset = "tarvo-edge-agent-" + update::PlatformKey();

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

platform::ProcessResult run(const fs::path& program, const std::vector<std::string>& args) {
  auto runner = platform::MakeSystemProcessRunner();
  platform::ProcessSpec spec;
  spec.program = program.string();
  spec.args = args;
  spec.time_limit = 120s;
  auto r = runner->Run(Context::background(), spec);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : platform::ProcessResult{-1, "", r.error().message()};
}

// Byte for byte the same content.
bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || ba.compare(0, fa.gcount(), bb, 0, fb.gcount()) != 0) return false;
  }
  return !fa.bad() && !fb.bad();
}

// A copy of a built executable without its symbols and debug information: a debug build with
// sanitizers would otherwise be larger than the 200 MiB an update may weigh.
void copyStripped(const fs::path& from, const fs::path& to) {
  auto r = run("objcopy", {"--strip-all", from.string(), to.string()});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_LT(fs::file_size(to), static_cast<uintmax_t>(selfupdate::kMaxAssetBytes));
}

// The child processes of this test whose executable is `exe` (a relaunched agent becomes our
// child: the test is the subreaper of everything it starts).
std::vector<pid_t> childrenRunning(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || target != exe) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0 && std::stoi(line.substr(5)) == ::getpid()) {
        out.push_back(std::stoi(name));
      }
    }
  }
  return out;
}

// A publisher's site on the development server and an installation of the test build.
struct Site {
  testkit::TempDir dir{"update-e2e"};
  fs::path updates = dir.dir() / "updates";
  fs::path install = dir.dir() / "install";
  fs::path exe = install / "tarvo-edge-agent";
  fs::path testBuild = dir.dir() / "tarvo-edge-agent-testkey";  // what `exe` starts as
  fs::path asset = updates / kAsset;                             // the regular build, published
  testkit::LogLines serverLog;
  std::unique_ptr<devserver::DevServer> server;
  std::string configPath;
  std::string published = std::string(Version());
  int64_t publishedBuild = thisBuild();  // the regular build's own number

  explicit Site(bool withBuilds = true) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(updates);
    fs::create_directories(install);
    if (withBuilds) {
      copyStripped(kTestKeyAgent, testBuild);
      fs::copy_file(testBuild, exe);
      copyStripped(kAgent, asset);
    }
    devserver::Options o;
    o.updates_dir = updates.string();
    o.log = serverLog.logger();
    server = devserver::DevServer::Start(o).value();
    configPath = writeConfig(install, o.token);
  }
  ~Site() {
    for (pid_t pid : childrenRunning(exe)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    server->Stop();
  }
  std::string manifestURL() const { return server->HttpBase() + kLatest + "manifest.json"; }
  std::string writeConfig(const fs::path& dirPath, const std::string& token,
                          std::optional<bool> autoUpdate = std::nullopt) const {
    config::Config cfg = config::Config::Default((dirPath / "config.json").string());
    cfg.ServerURL = server->HttpBase();
    cfg.Token = token;
    cfg.Device.Name = "Caja 1";
    cfg.PortLocal = 0;
    cfg.UpdateURL = manifestURL();
    cfg.AutoUpdate = autoUpdate;
    EXPECT_TRUE(cfg.Save());
    return cfg.Path();
  }
  // tarvo-release signs the regular build into the site's manifest.
  void publish(int64_t build) {
    auto r = run(kReleaseTool, {"sign", "--manifest", (updates / "manifest.json").string(), "--key",
                                kTestKey.string(), "--platform", update::PlatformKey(), "--file",
                                asset.string(), "--version", published, "--build-unix",
                                std::to_string(build)});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  }
};

// Starts `exe run --config <path>` with its output appended to `logPath` (which a relaunched
// copy inherits) and the first update check brought forward.
pid_t startAgent(const fs::path& exe, const std::string& configPath, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(selfupdate::kFirstCheckEnv) + "=0.5");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe.string(), "run", "--config", configPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  return pid;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit = 60s) {
  int status = 0;
  const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(SelfUpdate, TheRunningAgentInstallsANewerBuildAndComesBackAsIt) {
  Site site;
  site.publish(site.publishedBuild);
  const std::string logPath = site.dir.sub("agent.log");
  auto logText = [&] { return testkit::readFile(logPath); };
  const std::string exe = fs::canonical(site.exe).string();

  pid_t first = startAgent(site.exe, site.configPath, logPath);
  ASSERT_EQ(waitExit(first), 0) << logText();

  // The old process: checked, downloaded, verified, swapped, stopped and relaunched itself.
  const std::string oldRun = logText();
  EXPECT_THAT(oldRun, HasSubstr("tarvo-edge-agent " + std::string(Version()) + "-testkey starting"));
  EXPECT_THAT(oldRun, HasSubstr(fmt::format("nueva versión {} (build {} > {}) — descargando {}\n",
                                            site.published, site.publishedBuild, kTestKeyBuild, kAsset)));
  EXPECT_THAT(oldRun, HasSubstr("actualizado a " + site.published + " — reiniciando\n"));
  EXPECT_THAT(oldRun, HasSubstr("relaunching " + exe + "\n"));
  EXPECT_LT(oldRun.find("tarvo-edge-agent stopped"), oldRun.find("relaunching"));
  EXPECT_EQ(site.serverLog.matching("devserver: update file " + kAsset).size(), 1u);

  // The new process runs the new executable and connects again.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& hello : site.server->Hellos()) {
      if (hello.AgentVersion == site.published) return true;
    }
    return false;
  })) << logText();
  EXPECT_THAT(logText(), HasSubstr("tarvo-edge-agent " + site.published + " starting"));
  EXPECT_TRUE(sameFile(site.exe, site.asset));
  // Its start removed what the swap left.
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(exe + ".old"); })) << logText();
  EXPECT_FALSE(fs::exists(exe + ".new"));
  if (UpdatePubKey().empty()) {
    // The regular build carries no key: it does not update itself again.
    EXPECT_TRUE(waitUntil([&] {
      return logText().find("auto-update off: build sin llave de actualización (dev)") != std::string::npos;
    }));
  }

  auto relaunched = childrenRunning(site.exe);
  ASSERT_EQ(relaunched.size(), 1u) << logText();
  ::kill(relaunched[0], SIGINT);
  EXPECT_EQ(waitExit(relaunched[0]), 0) << logText();
  const std::string all = logText();
  size_t stopped = 0;
  for (size_t at = all.find("tarvo-edge-agent stopped"); at != std::string::npos;
       at = all.find("tarvo-edge-agent stopped", at + 1)) {
    ++stopped;
  }
  EXPECT_EQ(stopped, 2u) << all;
}

TEST(SelfUpdate, TheUpdateCommandChecksAndInstallsFromTheSameServer) {
  Site site;
  site.publish(site.publishedBuild);
  const std::string cfg = site.configPath;
  const std::string testBuild = std::string(Version()) + "-testkey";

  auto check = run(site.exe, {"update", "--check", "--config", cfg});
  EXPECT_EQ(check.exit_code, 0) << check.stderr_text;
  EXPECT_EQ(check.stdout_text, fmt::format("actual {} (build {}) · publicada {} (build {})\n", testBuild,
                                           kTestKeyBuild, site.published, site.publishedBuild));
  EXPECT_TRUE(sameFile(site.exe, site.testBuild));  // nothing installed

  auto update = run(site.exe, {"update", "--config", cfg});
  EXPECT_EQ(update.exit_code, 0) << update.stderr_text;
  EXPECT_EQ(update.stdout_text,
            fmt::format("nueva versión {0} (build {1} > {2}) — descargando {3}\n"
                        "actualizado a {0} — reiniciando\n"
                        "actualizado a {0} — reinicia el servicio (`tarvo-edge-agent restart`)\n",
                        site.published, site.publishedBuild, kTestKeyBuild, kAsset));
  EXPECT_TRUE(sameFile(site.exe, site.asset));
  EXPECT_TRUE(sameFile(site.exe.string() + ".old", site.testBuild));

  // The same build published again: nothing newer.
  fs::path again = site.dir.dir() / "again";
  fs::create_directories(again);
  fs::copy_file(site.testBuild, again / "tarvo-edge-agent");
  fs::copy_file(site.testBuild, site.asset, fs::copy_options::overwrite_existing);
  site.publish(kTestKeyBuild);
  auto upToDate = run(again / "tarvo-edge-agent", {"update", "--config", cfg});
  EXPECT_EQ(upToDate.exit_code, 0) << upToDate.stderr_text;
  EXPECT_EQ(upToDate.stdout_text, "al día\n");

  // Updating switched off in the configuration: the command refuses too.
  const std::string off = site.writeConfig(site.dir.dir(), "t", false);
  auto refused = run(again / "tarvo-edge-agent", {"update", "--check", "--config", off});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text, "error: auto-update no disponible: auto_update desactivado en config.json\n");
  if (UpdatePubKey().empty()) {
    auto noKey = run(kAgent, {"update", "--config", cfg});
    EXPECT_EQ(noKey.exit_code, 1);
    EXPECT_EQ(noKey.stderr_text, "error: auto-update no disponible: build sin llave de actualización (dev)\n");
  }
}

TEST(DevServer, ServesOnlyTheFilesOfTheUpdatesFolder) {
  Site site(false);
  std::ofstream(site.updates / "manifest.json") << R"({"schema":1,"version":"2.0","build_unix":2})";
  std::ofstream(site.asset, std::ios::binary) << std::string(70000, '\x7f');
  auto get = [&](const std::string& path) {
    auto http = net::NewHttpClient();
    net::HttpRequest req;
    req.url = site.server->HttpBase() + path;
    auto r = http->Do(Context::background().with_timeout(10s), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::HttpResponse{};
  };
  auto manifest = get(kLatest + "manifest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(update::ParseManifest(manifest.body));
  EXPECT_EQ(get(kLatest + kAsset).body, std::string(70000, '\x7f'));
  for (const std::string& bad : {kLatest + "..%2Finstall%2Fconfig.json", kLatest + "../install/config.json",
                                 kLatest + ".hidden", kLatest, kLatest + "missing.exe"}) {
    EXPECT_EQ(get(bad).status, 404) << bad;
  }
}

}  // namespace
}  // namespace edge
