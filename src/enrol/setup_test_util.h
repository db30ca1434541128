// Test helpers of the setup wizard (included by *_test.cpp only): a recording stand-in for the
// system-service step (which can hand on to the real service layer), and a wizard running for
// real on 127.0.0.1 whose enrolment talks to the development server, with its start URL, its
// tokens (the page's read from the page, as a browser gets it) and console output at hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "devserver/devserver.h"
#include "enrol/enrol.h"
#include "enrol/service.h"
#include "enrol/setup.h"
#include "net/http_client.h"
#include "platform/fake_process.h"
#include "platform/service.h"

namespace edge::enrol::testutil {

using namespace std::chrono_literals;

// The service step as the wizard sees it: records each call, can fail or take its time, and
// writes a line to the installation's logger as the real one does. With a `manager`, a call
// that is not made to fail then goes to the real service layer on that manager (a stand-in
// systemctl), as the `setup` command's own wiring does.
class FakeService {
 public:
  Status install(const std::string& cfgPath, const LoggerPtr& log) {
    enter();
    log->logf("service: install {}", cfgPath);
    std::this_thread::sleep_for(hold);
    {
      std::unique_lock lk(mu_);
      if (gated) cv_.wait(lk, [&] { return opened_; });
      calls_.push_back("install " + cfgPath);
      --active_;
      if (installError) return fail(*installError);
    }
    if (manager) return installOrUpdateService(cfgPath, log, real());
    return {};
  }
  Status control(const std::string& cfgPath, const LoggerPtr& log, const std::string& action) {
    log->logf("service: {}", action);
    {
      std::lock_guard lk(mu_);
      calls_.push_back(action + " " + cfgPath);
      if (controlError) return fail(*controlError);
    }
    if (manager) return serviceControl(cfgPath, log, action, real());
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The most installations that ran at the same time.
  int maxActive() const {
    std::lock_guard lk(mu_);
    return maxActive_;
  }

  // Installations wait until open() (a test looks at the page meanwhile).
  void open() {
    std::lock_guard lk(mu_);
    opened_ = true;
    cv_.notify_all();
  }

  std::optional<std::string> installError;
  std::optional<std::string> controlError;
  std::chrono::milliseconds hold{0};
  bool gated = false;
  std::shared_ptr<platform::ServiceManager> manager;

 private:
  ServiceDeps real() const {
    ServiceDeps d;
    d.manager = manager;
    return d;
  }
  void enter() {
    std::lock_guard lk(mu_);
    maxActive_ = std::max(maxActive_, ++active_);
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  std::vector<std::string> calls_;
  int active_ = 0;
  int maxActive_ = 0;
};

struct Answer {
  int status = 0;
  net::Headers headers;
  std::string body;
};

// Short periods, so a test never waits for the real 2 seconds or 15 minutes.
inline SetupTiming quickTiming() {
  SetupTiming t;
  t.wait = 60s;
  t.grace = 200ms;
  return t;
}

// A wizard run on its own thread, from the start URL on.
class SetupRun {
 public:
  struct Options {
    SetupTiming timing = quickTiming();
    std::function<void(config::Config&)> editConfig;
    std::function<void(SetupDeps&)> editDeps;
    std::function<void(FakeService&)> editService;
    // The default browser cannot be started (no opener program): the two fallback lines.
    bool browserFails = false;
  };

  SetupRun() : SetupRun(Options{}) {}
  explicit SetupRun(Options o) {
    devserver::Options d;
    d.log = std::make_shared<Logger>([](std::string_view) {});
    email = d.email;
    password = d.password;
    pairCode = d.pair_code;
    agentToken = d.token;
    auto s = devserver::DevServer::Start(d);
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    serverUrl = server->HttpBase();

    cfg = config::Config::Default(dir.sub("config.json"));
    if (o.editConfig) o.editConfig(cfg);

    if (!o.browserFails) runner.ScriptDetached(defaultBrowserOpener("").program, int64_t{4242});
    deps.login = doLogin;
    deps.pair = doPair;
    deps.logger = [](const config::Config& c) { return std::make_shared<Logger>(c.LogFile); };
    deps.installOrUpdateService = [this](const std::string& p, const LoggerPtr& l) { return service.install(p, l); };
    deps.serviceControl = [this](const std::string& p, const LoggerPtr& l, const std::string& a) {
      return service.control(p, l, a);
    };
    deps.browserPolicies = [this](const config::Config& c, const LoggerPtr& l) {
      l->logf("browser policies for {}", c.ServerURL);
      std::lock_guard lk(mu_);
      policyWrites_.push_back(c.ServerURL);
    };
    deps.openBrowser = [this](const std::string& url) {
      {
        std::lock_guard lk(mu_);
        startUrl = url;
      }
      cv_.notify_all();
      return openInDefaultBrowser(runner, url);
    };
    deps.random = std::make_shared<crypto::SystemRandom>();
    if (o.editDeps) o.editDeps(deps);
    if (o.editService) o.editService(service);

    thread_ = std::jthread([this, timing = o.timing] {
      Status st = runSetup(ctx, cfg, deps, console_, timing);
      result_.set_value(st);
    });
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return !startUrl.empty(); })) {
      ADD_FAILURE() << "the wizard did not start";
      return;
    }
    auto colon = startUrl.find(':', 7);
    auto slash = startUrl.find('/', colon);
    port = std::stoi(startUrl.substr(colon + 1, slash - colon - 1));
    startToken = startUrl.substr(startUrl.find("?t=") + 3);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~SetupRun() {
    service.open();  // an installation held by the test must not keep the server from closing
    ctx.cancel();
    if (thread_.joinable()) thread_.join();
    server->Stop();
  }
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  // Waits for runSetup to return (at most `limit`) and gives its result.
  Status finish(std::chrono::milliseconds limit = 30s) {
    if (result_future_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the wizard did not end";
      ctx.cancel();
    }
    Status st = result_future_.get();
    thread_.join();
    return st;
  }
  // The server URLs of the configurations whose origins went to the browser policies, in order.
  std::vector<std::string> policyWrites() {
    std::lock_guard lk(mu_);
    return policyWrites_;
  }
  // Everything the wizard printed (once it has ended).
  std::string console() const { return console_.str(); }

  // One request on a fresh connection. `headers` may replace "Host".
  Answer call(const std::string& method, const std::string& target, net::Headers headers = {},
              std::string body = {}) const {
    net::HttpRequest req;
    req.method = method;
    req.url = base + target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.keep_alive = false;
    req.use_env_proxy = false;
    req.follow_redirects = false;
    req.timeout = 60s;
    auto r = net::NewHttpClient()->Do(Context::background(), req);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().message();
      return {};
    }
    return {r->status, r->headers, r->body};
  }
  // The start URL loaded as the browser loads it, once: the answer of that first load, kept (a
  // second load gets the "link already used" page).
  Answer openPage() const {
    std::lock_guard lk(pageMu_);
    if (!page_) page_ = call("GET", "/?t=" + startToken);
    return *page_;
  }
  // The page's own token, which its script sends in headers with every other request, read
  // from the page (loaded first if it was not yet).
  std::string token() const { return pageTokenOf(openPage().body); }
  // The token in a page's script ("const token = "…";"); empty when there is none.
  static std::string pageTokenOf(const std::string& page) {
    static const std::string head = "const token = \"";
    auto at = page.find(head);
    if (at == std::string::npos) return {};
    at += head.size();
    auto end = page.find('"', at);
    return end == std::string::npos ? std::string() : page.substr(at, end - at);
  }
  // A post of the install form from the page (marker and token headers).
  Answer install(const std::string& body) const {
    return call("POST", "/api/install", {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", token()}}, body);
  }
  // The form's JSON.
  static std::string form(const std::string& server, const std::string& email, const std::string& password,
                          const std::string& code = "", const std::string& printer = "",
                          std::optional<bool> browserPolicy = std::nullopt) {
    json::OJson o = {{"server_url", server}, {"email", email}, {"password", password}, {"code", code},
                     {"printer", printer}};
    if (browserPolicy) o["browser_policy"] = *browserPolicy;
    return o.dump();
  }

  testkit::TempDir dir{"tarvo-setup-test"};
  std::unique_ptr<devserver::DevServer> server;
  std::string serverUrl, email, password, pairCode, agentToken;
  config::Config cfg;
  FakeService service;
  platform::FakeRunner runner;
  SetupDeps deps;
  Context ctx = Context::background().with_cancel();

  std::string startUrl;
  std::string startToken;  // the start URL's
  std::string base;
  int port = 0;

 private:
  mutable std::mutex pageMu_;
  mutable std::optional<Answer> page_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::ostringstream console_;
  std::vector<std::string> policyWrites_;
  std::promise<Status> result_;
  std::future<Status> result_future_ = result_.get_future();
  std::jthread thread_;
};

}  // namespace edge::enrol::testutil
