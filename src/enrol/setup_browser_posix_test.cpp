// The setup page as a technician meets it: headless Chromium opens the wizard's start URL,
// fills the form and submits it, and reads what the page shows (red box, spinner, green box,
// button texts); the wizard behind it enrols against the development server for real and
// installs the service through the service layer on a stand-in systemctl (its unit folder is a
// temporary one). One browser serves every test of the suite (its start is the slow part).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chromium/cdp.h"
#include "enrol/setup_test_util.h"
#include "platform/os.h"
#include "platform/service_test_util.h"

namespace edge::enrol {
namespace {

using namespace std::chrono_literals;
using testutil::SetupRun;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kPageLimit = 60s;  // a busy machine can be slow to lay out the first page

class SetupBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!chromium::Available()) return;
    dir_ = new testkit::TempDir("tarvo-setup-browser");
    auto b = chromium::Browser::Launch(dir_->sub("profile"), dir_->sub("chromium.log"));
    if (!b) {
      launchError_ = b.error().message() + "\nchromium log:\n" + testkit::readFile(dir_->sub("chromium.log"));
      return;
    }
    browser_ = b->release();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!chromium::Available()) {
      GTEST_SKIP() << chromium::kChromiumPath << " is not installed (Debian package chromium): browser test skipped";
    }
    ASSERT_NE(browser_, nullptr) << launchError_;
  }

  // A tab on the wizard's start URL, once its form is there.
  std::string open(const SetupRun& run) {
    auto tab = browser_->OpenTab(run.startUrl);
    EXPECT_TRUE(tab) << tab.error().message();
    if (!tab) return {};
    must(browser_->WaitFor(*tab, "document.readyState === 'complete' && document.getElementById('setup')", kPageLimit));
    return *tab;
  }
  json::Json eval(const std::string& tab, const std::string& expr) {
    auto v = browser_->Evaluate(tab, expr);
    EXPECT_TRUE(v) << expr << ": " << v.error().message();
    return v ? *v : json::Json();
  }
  void must(const Status& st) { ASSERT_TRUE(st) << st.error().message(); }
  // What the page shows: the message box, the button and the spinner.
  json::Json shown(const std::string& tab) {
    return eval(tab, R"(({
      box: document.getElementById('msg').hidden ? null : document.getElementById('msg').className,
      text: document.getElementById('msg').textContent,
      button: document.getElementById('label').textContent,
      buttonDisabled: document.getElementById('submit').disabled,
      spinner: !document.getElementById('spinner').hidden,
      disabledInputs: Array.from(document.querySelectorAll('input')).filter(i => i.disabled).length,
      inputs: document.querySelectorAll('input').length
    }))");
  }

  static chromium::Browser* browser_;
  static testkit::TempDir* dir_;
  static std::string launchError_;
};

chromium::Browser* SetupBrowser::browser_ = nullptr;
testkit::TempDir* SetupBrowser::dir_ = nullptr;
std::string SetupBrowser::launchError_;

TEST_F(SetupBrowser, AFailedLoginShowsTheRedBoxAndTheNextAttemptInstalls) {
  platform::testutil::StandInSystemctl systemctl;
  SetupRun::Options o;
  o.editService = [&](testutil::FakeService& s) {
    s.gated = true;
    s.manager = systemctl.manager();
  };
  SetupRun run(o);
  const std::string tab = open(run);
  ASSERT_FALSE(tab.empty());
  auto& b = *browser_;
  EXPECT_EQ(eval(tab, "document.title"), "Instalar tarvo-edge-agent");
  EXPECT_EQ(eval(tab, "document.getElementById('server_url').value"), "");
  EXPECT_EQ(eval(tab, "document.getElementById('browser_policy').checked"), true) << "ticked by default";

  must(b.Fill(tab, "#server_url", run.serverUrl));
  must(b.Fill(tab, "#email", run.email));
  must(b.Fill(tab, "#password", "no-es-esta"));
  must(b.Click(tab, "#submit"));
  must(b.WaitFor(tab, "!document.getElementById('msg').hidden", kPageLimit));
  json::Json failed = shown(tab);
  EXPECT_EQ(failed["box"], "msg err");
  EXPECT_EQ(failed["text"], "No se pudo iniciar sesión. — login: credenciales inválidas: credenciales inválidas");
  EXPECT_EQ(failed["button"], "Instalar y conectar");
  EXPECT_EQ(failed["buttonDisabled"], false);
  EXPECT_EQ(failed["spinner"], false);

  // The second attempt: while the service step runs the page waits with its spinner.
  must(b.Fill(tab, "#password", run.password));
  must(b.Click(tab, "#submit"));
  must(b.WaitFor(tab, "!document.getElementById('spinner').hidden", kPageLimit));
  json::Json busy = shown(tab);
  EXPECT_EQ(busy["box"], nullptr) << "the old message is cleared";
  EXPECT_EQ(busy["text"], "");
  EXPECT_EQ(busy["button"], "Instalando…");
  EXPECT_EQ(busy["buttonDisabled"], true);
  run.service.open();

  must(b.WaitFor(tab, "document.getElementById('msg').classList.contains('ok')", kPageLimit));
  json::Json done = shown(tab);
  EXPECT_EQ(done["box"], "msg ok");
  EXPECT_EQ(done["text"], "Listo. \"Caja 1 (dev)\" quedó conectado e instalado como servicio del sistema.");
  EXPECT_EQ(done["button"], "Listo ✓");
  EXPECT_EQ(done["buttonDisabled"], true);
  EXPECT_EQ(done["spinner"], false);
  EXPECT_EQ(done["disabledInputs"], done["inputs"]);
  ASSERT_TRUE(run.finish());
  auto saved = config::LoadConfig(run.cfg.Path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, run.agentToken);
  // The service: registered for this configuration and started, once (the failed login
  // reached neither step).
  EXPECT_THAT(testkit::readFile(systemctl.unitPath()),
              HasSubstr("ExecStart=\"" + *platform::ExecutablePath() + "\" \"run\" \"--config\" \"" +
                        run.cfg.Path() + "\"\n"));
  EXPECT_THAT(systemctl.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service",
                                             "restart tarvo-edge-agent.service"));
  EXPECT_THAT(run.policyWrites(), ElementsAre(run.serverUrl));

  // The wizard has ended: a further submit meets no server.
  eval(tab, "document.getElementById('submit').disabled = false");
  must(b.Click(tab, "#submit"));
  must(b.WaitFor(tab, "document.getElementById('msg').classList.contains('err')", kPageLimit));
  json::Json gone = shown(tab);
  EXPECT_EQ(gone["text"], "Error de red: Failed to fetch");
  EXPECT_EQ(gone["button"], "Instalar y conectar");
  EXPECT_EQ(gone["buttonDisabled"], false);
}

TEST_F(SetupBrowser, ACodeMakesTheLoginOptionalAndPairs) {
  SetupRun::Options o;
  o.editConfig = [](config::Config& c) { c.ServerURL = "http://placeholder.invalid"; };
  SetupRun run(o);
  const std::string tab = open(run);
  ASSERT_FALSE(tab.empty());
  auto& b = *browser_;
  EXPECT_EQ(eval(tab, "document.getElementById('server_url').value"), "http://placeholder.invalid");
  const std::string required = "[document.getElementById('email').required, document.getElementById('password').required]";
  EXPECT_EQ(eval(tab, required), json::Json::parse("[true,true]"));
  must(b.Fill(tab, "#code", "   "));
  EXPECT_EQ(eval(tab, required), json::Json::parse("[true,true]"));
  must(b.Fill(tab, "#code", " " + run.pairCode + " "));
  EXPECT_EQ(eval(tab, required), json::Json::parse("[false,false]"));

  // E-mail and password left empty: the browser lets the form go, the wizard pairs; the
  // browser policies' box unticked, it writes none.
  must(b.Fill(tab, "#server_url", run.serverUrl));
  must(b.Click(tab, "#browser_policy"));
  must(b.Click(tab, "#submit"));
  must(b.WaitFor(tab, "document.getElementById('msg').classList.contains('ok')", kPageLimit));
  ASSERT_TRUE(run.finish());
  auto saved = config::LoadConfig(run.cfg.Path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AuthMode, "pairing_code");
  EXPECT_EQ(saved->ServerURL, run.serverUrl);
  EXPECT_TRUE(run.policyWrites().empty());
}

TEST_F(SetupBrowser, AHostileServerUrlIsShownAsTextAndRunsNothing) {
  const std::string hostile = R"(https://x"</script><script>window.pwned=1</script><b onmouseover=")";
  SetupRun::Options o;
  o.editConfig = [&](config::Config& c) { c.ServerURL = hostile; };
  SetupRun run(o);
  const std::string tab = open(run);
  ASSERT_FALSE(tab.empty());
  EXPECT_EQ(eval(tab, "document.getElementById('server_url').value"), hostile);
  EXPECT_EQ(eval(tab, "typeof window.pwned"), "undefined");
  EXPECT_EQ(eval(tab, "document.scripts.length"), 1);
  EXPECT_EQ(eval(tab, "document.querySelectorAll('b').length"), 0);
  // The page's own script still runs.
  must(browser_->Fill(tab, "#code", "ABCD-1234"));
  EXPECT_EQ(eval(tab, "document.getElementById('email').required"), false);
}

}  // namespace
}  // namespace edge::enrol
