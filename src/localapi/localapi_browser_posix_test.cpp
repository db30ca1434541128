// The loopback API as a real browser meets it: headless Chromium loads a page from an origin
// that the configuration allows (a second HTTP server on 127.0.0.1), which reads /health and
// queues a job with fetch() and the X-Tarvo-Edge header; the same page server under another
// origin (http://localhost:<port>) then tries the same and must be refused by the browser.
// The pages report what fetch() saw by posting it back to their own server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "chromium/cdp.h"
#include "localapi/localapi_test_util.h"
#include "net/http_server.h"
#include "printing/spool.h"

namespace edge::localapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The page's script: each attempt records the status and JSON body, or the error fetch() threw.
std::string pageHtml(int apiPort, const std::string& name, const std::string& attempts,
                     const std::string& next) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + name +
         R"(</title></head><body><pre id="out">running</pre><script>
const api = 'http://127.0.0.1:)" + std::to_string(apiPort) + R"(';
async function attempt(out, name, path, init) {
  try {
    const r = await fetch(api + path, init);
    out[name] = {status: r.status, body: await r.json()};
  } catch (e) {
    out[name] = {error: String(e)};
  }
}
(async () => {
  const out = {origin: location.origin};
)" + attempts + R"(
  document.getElementById('out').textContent = JSON.stringify(out);
  await fetch('/result/)" + name + R"(', {method: 'POST', body: JSON.stringify(out)});
)" + next + R"(
})();
</script></body></html>)";
}

// What both pages try. The text carries a drawer kick (ESC p 0 25 50) the API must remove.
const std::string kAttempts = R"(
  await attempt(out, 'health', '/health', {headers: {'X-Tarvo-Edge': '1'}});
  await attempt(out, 'health_plain', '/health', {});
  await attempt(out, 'print', '/print', {method: 'POST',
      headers: {'X-Tarvo-Edge': '1', 'Content-Type': 'application/json'},
      body: JSON.stringify({text: 'hola\u001bp\u0000\u00192', title: 'navegador'})});
)";

// The pages' own server: serves both pages and collects their reports.
struct PageServer {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> results;
  std::atomic<int> apiPort{0};
  // Read by the handlers: set once the server listens (the handlers never see `server` itself).
  std::atomic<int> pagePort{0};
  std::unique_ptr<net::HttpServer> server;

  void start() {
    auto s = net::HttpServer::Listen({}, [this](const net::Request& r) { return handle(r); });
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    pagePort = server->port();
  }
  int port() const { return pagePort; }

  net::Response handle(const net::Request& r) {
    net::Response w;
    std::string path = r.Path();
    std::string foreignUrl = "http://localhost:" + std::to_string(port()) + "/foreign.html";
    if (r.method == "GET" && path == "/allowed.html") {
      w.headers.Set("Content-Type", "text/html; charset=utf-8");
      w.body = pageHtml(apiPort, "allowed", kAttempts, "  location.href = '" + foreignUrl + "';");
      return w;
    }
    if (r.method == "GET" && path == "/foreign.html") {
      w.headers.Set("Content-Type", "text/html; charset=utf-8");
      w.body = pageHtml(apiPort, "foreign", kAttempts, "");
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

  bool waitFor(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return results.contains(name); });
  }
  json::Json result(const std::string& name) {
    std::lock_guard lk(mu);
    auto doc = json::parse(results[name]);
    return doc ? *doc : json::Json();
  }
};

using testkit::readFile;

TEST(Browser, AllowedPageQueuesAJobAndAForeignPageIsRefused) {
  if (!chromium::Available()) {
    GTEST_SKIP() << chromium::kChromiumPath << " is not installed (Debian package chromium): browser test skipped";
  }
  PageServer pages;
  ASSERT_NO_FATAL_FAILURE(pages.start());
  const std::string allowedOrigin = "http://127.0.0.1:" + std::to_string(pages.port());
  testutil::Api api([&](config::Config& c) { c.AllowedOrigins = {allowedOrigin}; });
  ASSERT_GT(api.port, 0);
  pages.apiPort = api.port;

  testutil::TempDir browserDir;
  const std::string logPath = browserDir.path() + "/chromium.log";
  auto browser = chromium::Browser::Launch(browserDir.path() + "/profile", logPath);
  ASSERT_TRUE(browser) << browser.error().message();
  auto tab = (*browser)->OpenTab(allowedOrigin + "/allowed.html");
  ASSERT_TRUE(tab) << tab.error().message() << "\nchromium log:\n" << readFile(logPath);

  // Chromium's first start (profile creation) is slow on a busy machine.
  bool allowedDone = pages.waitFor("allowed", 120s);
  bool foreignDone = allowedDone && pages.waitFor("foreign", 60s);
  ASSERT_TRUE(allowedDone && foreignDone) << "chromium log:\n" << readFile(logPath);

  json::Json allowed = pages.result("allowed");
  SCOPED_TRACE("allowed page: " + allowed.dump());
  EXPECT_EQ(allowed["origin"], allowedOrigin);
  EXPECT_EQ(allowed["health"]["status"], 200);
  EXPECT_EQ(allowed["health"]["body"]["ok"], true);
  EXPECT_EQ(allowed["health"]["body"]["agent"], "tarvo-edge-agent");
  EXPECT_EQ(allowed["health_plain"]["status"], 200);
  ASSERT_EQ(allowed["print"]["status"], 202);
  EXPECT_EQ(allowed["print"]["body"]["queued"], true);
  EXPECT_EQ(allowed["print"]["body"]["degraded"], true);

  json::Json foreign = pages.result("foreign");
  SCOPED_TRACE("foreign page: " + foreign.dump());
  EXPECT_EQ(foreign["origin"], "http://localhost:" + std::to_string(pages.port()));
  for (const char* name : {"health", "health_plain", "print"}) {
    ASSERT_TRUE(foreign[name].contains("error")) << name;
    EXPECT_THAT(foreign[name]["error"].get<std::string>(), HasSubstr("TypeError")) << name;
  }

  // Exactly the allowed page's job, without its drawer kick.
  auto jobs = api.agent->spool()->Summaries();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, allowed["print"]["body"]["job_id"].get<std::string>());
  auto job = api.agent->spool()->Due();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Payload.Text, "hola");
  EXPECT_EQ(job->Payload.Title, "navegador");
}

}  // namespace
}  // namespace edge::localapi
