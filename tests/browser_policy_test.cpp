// The browsers' Local Network Access with a real browser: Debian's Chromium loads a page of an
// HTTPS origin that its command line declares public (--ip-address-space-overrides), and the
// page fetches the agent's loopback API. Without a policy the browser would ask the person at the
// screen (the permission reads "prompt") and the fetch fails; after `install` has
// written its managed policy, a fresh browser lets the page read /health and queue a job, and
// the permission reads "granted". The pages report what they saw by posting it back to their
// own server. (Headless, the prompt is dismissed at once: the permission reads "prompt" before
// the request and "denied" after it.)
//
// `install` writes the machine's real policy folders (/etc/chromium/policies/managed and
// /etc/opt/chrome/policies/managed): the test runs as root, as the project's CI does, holds a
// lock so no other run of it writes there at the same time, and leaves the folders exactly as
// it found them. Without root (or without Chromium) it is skipped with the reason.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/test_support.h"
#include "chromium/cdp.h"
#include "cli/app.h"
#include "enrol/browser_policy.h"
#include "localapi/localapi_test_util.h"
#include "net/self_signed_cert.h"
#include "net/ws_server.h"
#include "platform/browser_policy.h"
#include "platform/os.h"
#include "platform/service.h"
#include "platform/service_test_util.h"
#include "printing/spool.h"

namespace edge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The folders `install` writes into on Linux.
const std::vector<std::string> kPolicyFolders = {"/etc/chromium/policies/managed", "/etc/opt/chrome/policies/managed"};

// What the machine's policy folders held before the test, put back as it was when it ends:
// our file (bytes and mode, or its absence) and every folder of the way that was not there.
class PolicyFoldersGuard {
 public:
  PolicyFoldersGuard() {
    const std::string lockPath = platform::TempDir() + "/tarvo-edge-browser-policy-test.lock";
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    for (const auto& folder : kPolicyFolders) {
      for (fs::path p = folder; p != p.root_path(); p = p.parent_path()) {
        if (!fs::exists(p)) missing_.push_back(p);
      }
      const std::string file = folder + "/" + std::string(platform::kPolicyFileName);
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) files_[file] = {testkit::readFile(file), st.st_mode & 07777};
    }
  }
  ~PolicyFoldersGuard() {
    for (const auto& folder : kPolicyFolders) {
      const std::string file = folder + "/" + std::string(platform::kPolicyFileName);
      auto found = files_.find(file);
      if (found == files_.end()) {
        ::unlink(file.c_str());
      } else {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << found->second.first;
        ::chmod(file.c_str(), found->second.second);
      }
    }
    // Deepest first; a folder something else has put files into meanwhile stays.
    std::sort(missing_.begin(), missing_.end(), [](const fs::path& a, const fs::path& b) {
      return a.string().size() > b.string().size();
    });
    for (const auto& p : missing_) ::rmdir(p.c_str());
    if (lock_ >= 0) ::close(lock_);
  }
  PolicyFoldersGuard(const PolicyFoldersGuard&) = delete;
  PolicyFoldersGuard& operator=(const PolicyFoldersGuard&) = delete;

  // Why this process cannot write the policy folders, or nothing when it can.
  static std::optional<std::string> cannotWrite() {
    for (const auto& folder : kPolicyFolders) {
      fs::path p = folder;
      while (!fs::exists(p)) p = p.parent_path();
      if (::access(p.c_str(), W_OK) != 0) {
        return p.string() + " is not writable by this user (uid " + std::to_string(::geteuid()) +
               "): the managed-policy folders need root";
      }
    }
    return std::nullopt;
  }

 private:
  int lock_ = -1;
  std::vector<fs::path> missing_;
  std::map<std::string, std::pair<std::string, unsigned>> files_;
};

// The test page over HTTPS: each visit records the permission's state and what fetch() saw.
std::string pageHtml(int apiPort, const std::string& name) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + name +
         R"(</title></head><body><script>
const api = 'http://127.0.0.1:)" + std::to_string(apiPort) + R"(';
async function permission() {
  for (const name of ['loopback-network', 'local-network-access']) {
    try { return name + ':' + (await navigator.permissions.query({name})).state; } catch (e) {}
  }
  return 'unknown';
}
async function attempt(out, key, path, init) {
  try {
    const r = await fetch(api + path, Object.assign({signal: AbortSignal.timeout(15000)}, init));
    out[key] = {status: r.status, body: await r.json()};
  } catch (e) {
    out[key] = {error: String(e)};
  }
}
(async () => {
  const out = {origin: location.origin, secure: window.isSecureContext};
  out.permission_before = await permission();
  await attempt(out, 'health', '/health', {});
  await attempt(out, 'print', '/print', {method: 'POST',
      headers: {'X-Tarvo-Edge': '1', 'Content-Type': 'application/json'},
      body: JSON.stringify({text: 'desde la web\n', title: 'politica'})});
  out.permission = await permission();
  await fetch('/result/)" + name + R"(', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";
}

struct PageServer {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> results;
  std::atomic<int> apiPort{0};
  std::unique_ptr<net::WsServer> server;

  void start() {
    auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().message();
    net::WsServerOptions o;
    o.cert_pem = cert->cert_pem;
    o.key_pem = cert->key_pem;
    net::WsHandlers h;
    h.http = [this](net::Request& r) { return handle(r); };
    auto s = net::WsServer::Start(o, h);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  [[nodiscard]] std::string origin() const { return server->HttpBase(); }

  net::Response handle(const net::Request& r) {
    net::Response w;
    const std::string path = r.Path();
    if (r.method == "GET" && path.starts_with("/page/")) {
      w.headers.Set("Content-Type", "text/html; charset=utf-8");
      w.body = pageHtml(apiPort, path.substr(6));
      return w;
    }
    if (r.method == "POST" && path.starts_with("/result/")) {
      std::lock_guard lk(mu);
      results[path.substr(8)] = r.body;
      cv.notify_all();
      w.status = 204;
      return w;
    }
    return net::NotFound();
  }

  json::Json waitFor(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return results.contains(name); })) return nullptr;
    auto doc = json::parse(results[name]);
    return doc ? *doc : json::Json();
  }
};

// One visit of the page by a fresh headless Chromium that takes the page's origin for a public
// one; what the page reported.
json::Json visit(PageServer& pages, const std::string& name, const testkit::TempDir& dir) {
  const std::string port = pages.origin().substr(pages.origin().rfind(':') + 1);
  const std::string logPath = dir.sub(name + "-chromium.log");
  auto browser = chromium::Browser::Launch(dir.sub(name + "-profile"), logPath,
                                           {"--ip-address-space-overrides=127.0.0.1:" + port + "=public",
                                            // The page's certificate is made by the test.
                                            "--ignore-certificate-errors"});
  EXPECT_TRUE(browser) << browser.error().message();
  if (!browser) return nullptr;
  auto tab = (*browser)->OpenTab(pages.origin() + "/page/" + name);
  EXPECT_TRUE(tab) << tab.error().message();
  // Chromium's first start (profile creation) is slow on a busy machine.
  json::Json seen = pages.waitFor(name, 120s);
  EXPECT_FALSE(seen.is_null()) << "the page did not report; chromium log:\n" << testkit::readFile(logPath);
  return seen;
}

TEST(BrowserPolicy, InstallsPolicyLetsAPublicPageReachTheAgent) {
  if (!chromium::Available()) {
    GTEST_SKIP() << chromium::kChromiumPath << " is not installed (Debian package chromium): browser test skipped";
  }
  if (auto why = PolicyFoldersGuard::cannotWrite()) GTEST_SKIP() << *why << "; browser policy test skipped";
  PolicyFoldersGuard guard;

  PageServer pages;
  ASSERT_NO_FATAL_FAILURE(pages.start());
  const std::string pageOrigin = pages.origin();
  localapi::testutil::Api api([&](config::Config& c) {
    c.ServerURL = "https://pos.example.com";
    c.AllowedOrigins = {pageOrigin + "/"};
  });
  ASSERT_GT(api.port, 0);
  pages.apiPort = api.port;
  testkit::TempDir dir("tarvo-browser-policy");

  // No policy: the browser asks, and nobody answers in a test.
  json::Json before = visit(pages, "before", dir);
  SCOPED_TRACE("before: " + before.dump());
  EXPECT_EQ(before["origin"], pageOrigin);
  EXPECT_EQ(before["secure"], true);
  ASSERT_TRUE(before["health"].contains("error"));
  EXPECT_THAT(before["health"]["error"].get<std::string>(), HasSubstr("TypeError"));
  // The browser would ask; headless, nobody answers and the request is refused.
  EXPECT_THAT(before["permission_before"].get<std::string>(), HasSubstr(":prompt"));
  EXPECT_THAT(before["permission"].get<std::string>(), Not(HasSubstr(":granted")));
  EXPECT_TRUE(api.agent->spool()->Summaries().empty());

  // `install` as a technician runs it, writing the machine's policy folders.
  config::Config cfg = config::Config::Default(dir.sub("config.json"));
  cfg.ServerURL = "https://pos.example.com";
  cfg.Token = "tok-browser-policy";
  cfg.PortLocal = api.port;
  cfg.AllowedOrigins = {pageOrigin + "/"};
  ASSERT_TRUE(cfg.Save());
  std::ostringstream out, err;
  cli::Env env{out, err, [](const std::string&) { return std::optional<std::string>(); }};
  // The real systemd code on a stand-in systemctl, and the program's protected copy made in the
  // test's folder: the test is about the policy step, and must leave an installed agent alone.
  platform::testutil::StandInSystemctl systemctl;
  env.services = systemctl.manager();
  env.program_dir = dir.sub("opt");
  env.executable = [p = dir.file("tarvo-edge-agent", "agent\n")]() -> Result<std::string> { return p; };
  ASSERT_EQ(cli::RunCLI({"install", "--config", cfg.Path()}, env), 0) << err.str();
  const std::string ours = testkit::readFile("/etc/chromium/policies/managed/tarvo-edge-agent.json");
  EXPECT_THAT(ours, HasSubstr("\"LoopbackNetworkAllowedForUrls\""));
  EXPECT_THAT(ours, HasSubstr("\"" + pageOrigin + "\""));

  json::Json after = visit(pages, "after", dir);
  SCOPED_TRACE("after: " + after.dump());
  EXPECT_EQ(after["health"]["status"], 200);
  EXPECT_EQ(after["health"]["body"]["agent"], "tarvo-edge-agent");
  ASSERT_EQ(after["print"]["status"], 202);
  EXPECT_EQ(after["print"]["body"]["queued"], true);
  // Granted before the page asked for anything: nobody is asked.
  EXPECT_THAT(after["permission_before"].get<std::string>(), HasSubstr(":granted"));
  EXPECT_THAT(after["permission"].get<std::string>(), HasSubstr(":granted"));
  auto jobs = api.agent->spool()->Summaries();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, after["print"]["body"]["job_id"].get<std::string>());

  // `uninstall` takes the policy away again.
  ASSERT_EQ(cli::RunCLI({"uninstall", "--config", cfg.Path()}, env), 0) << err.str();
  for (const auto& folder : kPolicyFolders) {
    EXPECT_FALSE(fs::exists(folder + "/" + std::string(platform::kPolicyFileName))) << folder;
  }
}

}  // namespace
}  // namespace edge
