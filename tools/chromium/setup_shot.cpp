// tarvo-setup-shot: a PNG of the setup wizard's page as headless Chromium draws it, so its look
// can be checked by eye (card, logo, fields, button, and both message boxes).
//
//   tarvo-setup-shot <out.png>
//
// The wizard runs for real against the development server on loopback: a first submit with a
// wrong password brings the red box, a second with the right one the green box and "Listo ✓".
// The red box is then put back above the green one so both show in one picture. The service
// step is a stand-in that succeeds: taking a picture never installs anything.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/test_support.h"
#include "chromium/cdp.h"
#include "devserver/devserver.h"
#include "enrol/enrol.h"
#include "enrol/setup.h"

using namespace edge;
using namespace std::chrono_literals;

namespace {

int die(const std::string& what) {
  std::cerr << "setup-shot: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tarvo-setup-shot <out.png>\n";
    return 2;
  }
  const std::string outPath = argv[1];
  if (!chromium::Available()) return die(std::string(chromium::kChromiumPath) + " is not installed");

  devserver::Options o;
  o.log = std::make_shared<Logger>([](std::string_view) {});
  const std::string email = o.email;
  const std::string password = o.password;
  auto server = devserver::DevServer::Start(o);
  if (!server) return die(server.error().message());

  testkit::TempDir dir("tarvo-setup-shot");
  config::Config cfg = config::Config::Default(dir.sub("config.json"));
  cfg.ServerURL = (*server)->HttpBase();

  std::mutex mu;
  std::condition_variable cv;
  std::string startUrl;
  enrol::SetupDeps deps;
  deps.login = enrol::doLogin;
  deps.pair = enrol::doPair;
  deps.logger = [](const config::Config&) { return std::make_shared<Logger>([](std::string_view) {}); };
  deps.installOrUpdateService = [](const std::string&, const LoggerPtr&) -> Status { return {}; };
  deps.serviceControl = [](const std::string&, const LoggerPtr&, const std::string&) -> Status { return {}; };
  deps.browserPolicies = [](const config::Config&, const LoggerPtr&) {};
  deps.openBrowser = [&](const std::string& url) -> Status {
    std::lock_guard lk(mu);
    startUrl = url;
    cv.notify_all();
    return {};
  };
  deps.random = std::make_shared<crypto::SystemRandom>();

  std::ostringstream console;
  Context ctx = Context::background().with_cancel();
  std::jthread wizard([&] { (void)enrol::runSetup(ctx, cfg, deps, console); });
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 20s, [&] { return !startUrl.empty(); })) {
      ctx.cancel();
      return die("the wizard did not start");
    }
  }

  auto browser = chromium::Browser::Launch(dir.sub("profile"), dir.sub("chromium.log"));
  if (!browser) {
    ctx.cancel();
    return die(browser.error().message() + "\n" + testkit::readFile(dir.sub("chromium.log")));
  }
  auto& b = **browser;
  auto steps = [&]() -> Result<std::string> {
    auto tab = b.OpenTab(startUrl, 760, 1000, 2);  // twice the pixels: crisp on a laptop screen
    if (!tab) return fail(tab.error());
    const std::string& s = *tab;
    EDGE_TRY(b.WaitFor(s, "document.readyState === 'complete' && document.getElementById('setup')", 60s));
    EDGE_TRY(b.Fill(s, "#email", email));
    EDGE_TRY(b.Fill(s, "#password", "no-es-esta"));
    EDGE_TRY(b.Fill(s, "#printer", "EPSON TM-T20III"));
    EDGE_TRY(b.Click(s, "#submit"));
    EDGE_TRY(b.WaitFor(s, "document.querySelector('#msg.err:not([hidden])')", 60s));
    auto red = b.Evaluate(s, "document.getElementById('msg').textContent");
    if (!red) return fail(red.error());
    EDGE_TRY(b.Fill(s, "#password", password));
    EDGE_TRY(b.Click(s, "#submit"));
    EDGE_TRY(b.WaitFor(s, "document.querySelector('#msg.ok:not([hidden])')", 60s));
    auto both = b.Evaluate(s, R"((() => {
      const ok = document.getElementById('msg');
      const err = ok.cloneNode(false);
      err.id = 'msg-err';
      err.className = 'msg err';
      err.textContent = )" + json::Json(red->get<std::string>()).dump() + R"(;
      ok.before(err);
      document.querySelector('details').open = true;
      // The logo's shine, stopped halfway across the badge: the same picture every time.
      document.getAnimations().forEach(a => { a.pause(); a.currentTime = 560; });
      return true;
    })())");
    if (!both) return fail(both.error());
    return b.Screenshot(s);
  }();
  ctx.cancel();
  if (!steps) return die(steps.error().message());

  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out << *steps;
  if (!out.flush()) return die("cannot write " + outPath);
  std::cout << "setup-shot: " << outPath << " (" << steps->size() << " bytes)\n";
  return 0;
}
