// The `setup` command: the real program names its start URL and hands it to the desktop's
// opener (xdg-open from the system's folders) or prints the fallback lines when there is none;
// and the
// command run in-process installs through the system service layer, here on a stand-in
// systemctl with a temporary unit folder (env.services, as for `install`). The real program is
// never sent an installation: its service step would go to this machine's service manager.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/test_support.h"
#include "cli/setup_command.h"
#include "config/config.h"
#include "enrol/setup_test_util.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/browser_policy.h"
#include "platform/fake_process.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/program_places.h"
#include "platform/service_test_util.h"

namespace edge::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testutil::StandInSystemctl;

// "http://127.0.0.1:<port>/?t=<token>" from the first console line.
std::string startUrl(const std::string& console) {
  static const std::string head = "Abriendo el instalador en tu navegador: ";
  if (console.rfind(head, 0) != 0) return {};
  auto end = console.find('\n');
  return end == std::string::npos ? std::string() : console.substr(head.size(), end - head.size());
}

// ---- the real program: the start URL and the default browser ----

// The program started in the background with `path` as its whole PATH and its output in a
// file; ended (SIGTERM) when the object goes.
class SetupProcess {
 public:
  SetupProcess(const testkit::TempDir& dir, const std::string& path) : out_(dir.sub("stdout")) {
    auto runner = platform::MakeSystemProcessRunner();
    auto pid = runner->StartDetached(
        "/usr/bin/env", {"PATH=" + path, "/bin/sh", "-c", R"(exec "$0" setup --config "$1" >"$2" 2>&1)",
                         EDGE_AGENT_BINARY, dir.sub("config.json"), out_});
    EXPECT_TRUE(pid) << pid.error().message();
    if (pid) pid_ = static_cast<pid_t>(*pid);
  }
  ~SetupProcess() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  SetupProcess(const SetupProcess&) = delete;
  SetupProcess& operator=(const SetupProcess&) = delete;

  // Waits until the output holds `needle`; returns the output.
  std::string waitFor(const std::string& needle, std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    while ((text = testkit::readFile(out_)).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no " << needle << " in:\n" << text;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

TEST(SetupCommand, WithoutAnOpenerItPrintsTheAddressToOpenByHand) {
  if (platform::FindProtectedProgram("xdg-open")) {
    GTEST_SKIP() << "this machine has xdg-open in its system folders: the opener always starts";
  }
  testkit::TempDir dir;
  testkit::TempDir emptyPath;
  SetupProcess proc(dir, emptyPath.path());
  std::string console = proc.waitFor("Abre esta dirección manualmente:");
  std::string url = startUrl(console);
  ASSERT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{32}")) << console;
  EXPECT_EQ(console, "Abriendo el instalador en tu navegador: " + url + "\n" +
                         "No se pudo abrir el navegador automáticamente (exec: \"xdg-open\": executable file not "
                         "found in $PATH).\n" +
                         "Abre esta dirección manualmente: " + url + "\n");
}

// ---- in-process: the installation through the service layer ----

// A platform server that accepts any login.
std::unique_ptr<net::HttpServer> loginServer() {
  auto s = net::HttpServer::Listen({}, [](const net::Request& r) {
    net::Response w;
    if (r.Path() != "/edge/v1/login") return net::NotFound();
    w.headers.Set("Content-Type", "application/json");
    w.body = R"({"success":true,"data":{"token":")" + std::string(40, 'k') +
             R"(","device":{"id":"d1","name":"Caja 2","kind":"workstation"}}})";
    return w;
  });
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// `setup` running in-process on a thread of its own: the service manager is a stand-in
// systemctl, the default browser a recording runner, the grace after a success short. Ended
// through the command's context when the test is done with it.
class Wizard {
 public:
  Wizard() {
    env_.getenv = [](const std::string&) { return std::optional<std::string>(); };
    env_.services = systemctl.manager();
    // The browser policies go to a folder standing for "/", never to this machine's /etc.
    env_.browserPolicies = platform::NewBrowserPolicies(policyRoot.path());
    env_.run_context = Context::background().with_cancel();
    // The program copied into its home before the registration: a stand-in file.
    env_.program_dir = dir.sub("opt");
    env_.executable = [p = dir.file("tarvo-edge-agent", "agent\n")]() -> Result<std::string> { return p; };
    const std::string opener = enrol::defaultBrowserOpener("").program;
    runner_.ScriptDetached(opener, int64_t{4242});
    enrol::SetupTiming timing;
    timing.wait = 60s;
    timing.grace = 100ms;
    result_ = std::async(std::launch::async, [this, timing] {
      return setupCommand({"--config", configPath()}, env_, runner_, timing);
    });
    // The start URL, as the browser got it.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (url.empty() && std::chrono::steady_clock::now() < until) {
      for (const auto& c : runner_.Calls()) {
        if (c.detached && c.program == opener && !c.args.empty()) url = c.args.back();
      }
      if (url.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(url.empty()) << "the wizard did not open its start URL";
  }
  ~Wizard() {
    env_.run_context->cancel();
    if (result_.valid()) result_.wait();
  }
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  std::string configPath() const { return dir.sub("config.json"); }

  // The install form posted as the page posts it, with the token the page carries (the start
  // URL opens the page once: it is loaded the first time only); the reply's body.
  std::string install(const std::string& server) {
    if (pageToken_.empty()) {
      net::HttpRequest page;
      page.url = url;
      auto got = send(std::move(page));
      if (!got) return {};
      pageToken_ = enrol::testutil::SetupRun::pageTokenOf(got->body);
      EXPECT_FALSE(pageToken_.empty()) << got->body;
    }
    net::HttpRequest req;
    req.method = "POST";
    req.url = url.substr(0, url.find("/?t=")) + "/api/install";
    req.headers = {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", pageToken_}};
    req.body = json::OJson{{"server_url", server}, {"email", "ana@shop.es"}, {"password", "pw"}, {"code", ""},
                           {"printer", ""}}
                   .dump();
    auto reply = send(std::move(req));
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // Waits for the command to return (the console may be read after that).
  Status finish() {
    if (result_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the wizard did not end";
      env_.run_context->cancel();
    }
    return result_.get();
  }
  // Ends the wizard through the command's context and gives the command's result.
  Status stop() {
    env_.run_context->cancel();
    return finish();
  }
  std::string console() const { return out_.str(); }

  testkit::TempDir dir;
  testkit::TempDir policyRoot{"tarvo-policies"};
  StandInSystemctl systemctl;
  std::string url;

 private:
  // One request on a fresh, direct connection.
  static std::optional<net::HttpResponse> send(net::HttpRequest req) {
    req.keep_alive = false;
    req.use_env_proxy = false;
    req.timeout = 60s;
    auto reply = net::NewHttpClient()->Do(Context::background(), req);
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  std::string pageToken_;
  std::ostringstream out_, err_;
  Env env_{out_, err_};
  platform::FakeRunner runner_;
  std::future<Status> result_;
};

TEST(SetupCommand, InstallsAndStartsTheSystemService) {
  auto server = loginServer();
  ASSERT_TRUE(server);
  Wizard w;
  ASSERT_FALSE(w.url.empty());
  EXPECT_EQ(w.install("http://" + server->address()),
            R"({"ok":true,"message":"Listo. \"Caja 2\" quedó conectado e instalado como servicio del sistema."})"
            "\n");
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.console(), "Abriendo el instalador en tu navegador: " + w.url + "\nInstalación completada.\n");

  // Enrolled and saved, with the log file beside the configuration.
  std::string saved = testkit::readFile(w.configPath());
  EXPECT_THAT(saved, HasSubstr(std::string(40, 'k')));
  EXPECT_THAT(saved, HasSubstr(R"("log_file": ")" + w.dir.sub("agent.log") + "\""));
  // The service: the program's copy in its home with "run --config <path>", registered and
  // started.
  EXPECT_EQ(testkit::readFile(w.dir.sub("opt/tarvo-edge-agent")), "agent\n");
  EXPECT_THAT(testkit::readFile(w.systemctl.unitPath()),
              HasSubstr("ExecStart=\"" + w.dir.sub("opt/tarvo-edge-agent") + "\" \"run\" \"--config\" \"" +
                        w.configPath() + "\"\n"));
  EXPECT_THAT(w.systemctl.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service",
                                               "restart tarvo-edge-agent.service"));
}

// The service layer's own errors reach the page as the detail; the wizard keeps waiting.
TEST(SetupCommand, AServiceThatCannotBeInstalledOrStartedIsReportedToThePage) {
  struct Case {
    const char* name;
    const char* verb;
    const char* stderrText;
    std::string reply;
  };
  const Case cases[] = {
      {"registration refused", "enable", "Failed to enable unit: Access denied\n",
       R"({"ok":false,"message":"La conexión funcionó, pero no se pudo instalar el servicio del sistema.",)"
       R"("detail":"service install: Failed to install Tarvo Edge Agent: systemctl enable )"
       R"(tarvo-edge-agent.service: exit status 1: Failed to enable unit: Access denied"})"},
      {"start failed", "restart", "Job for tarvo-edge-agent.service failed because the control process exited.\n",
       R"({"ok":false,"message":"El servicio se instaló pero no arrancó.",)"
       R"("detail":"service restart: Failed to restart Tarvo Edge Agent: systemctl restart )"
       R"(tarvo-edge-agent.service: exit status 1: Job for tarvo-edge-agent.service failed because the )"
       R"(control process exited."})"},
  };
  auto server = loginServer();
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wizard w;
    ASSERT_FALSE(w.url.empty());
    w.systemctl.failOn(c.verb, c.stderrText);
    EXPECT_EQ(w.install("http://" + server->address()), c.reply + "\n");
    // Still waiting, and the token still works for the next attempt.
    EXPECT_EQ(w.install(""), R"({"ok":false,"message":"Falta la URL del servidor."})" "\n");
    EXPECT_FALSE(w.stop());
    EXPECT_THAT(w.console(), Not(HasSubstr("Instalación completada.")));
  }
}

}  // namespace
}  // namespace edge::cli
